// zeb-zudid-status's reading side: percentiles from histograms as Prometheus takes
// them, histograms of several daemons added, and a table that keeps to its width.
#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "parent/status_reader.h"

namespace {

// A status file of one daemon with the servers given by name, each with the
// cumulative bucket counts of le 0.001, 0.01, 0.1 and +Inf.
std::string status_text(int pid, double written, const std::vector<std::pair<std::string, std::vector<int>>>& servers)
{
    std::ostringstream out;
    std::string p = "pid=\"" + std::to_string(pid) + "\"";
    out << "zeb_zudid_status_timestamp_seconds{" << p << "} " << written << "\n";
    out << "zeb_zudid_start_time_seconds{" << p << "} " << written - 3700 << "\n";
    out << "zeb_zudid_requests_received_total{" << p << "} 1234567\n";
    static const char* const les[] = {"0.001", "0.01", "0.1", "+Inf"};
    for (const auto& [name, counts] : servers) {
        std::string l = p + ",group=\"filter\",server=\"" + name + "\",service=\"reqmod\"";
        out << "zeb_zudid_server_state{" << l << ",state=\"in_service\"} 1\n";
        out << "zeb_zudid_server_requests_sent_total{" << l << "} " << counts.back() << "\n";
        out << "zeb_zudid_server_replies_total{" << l << ",kind=\"204\"} " << counts.back() << "\n";
        for (size_t i = 0; i < counts.size(); i++) {
            out << "zeb_zudid_server_latency_seconds_bucket{" << l << ",le=\"" << les[i] << "\"} " << counts[i] << "\n";
        }
    }
    out << "# EOF\n";
    return out.str();
}

status_file_t parsed(const std::string& path, const std::string& text)
{
    status_file_t f{path, {}};
    std::string why;
    EXPECT_TRUE(status_parse(text, &f.samples, &why)) << why;
    return f;
}

TEST(StatusReader, PercentilesFromAHistogram)
{
    struct {
        status_histogram_t h;
        double q, seconds;
        int where;
    } cases[] = {
        {{{0.001, 0}, {0.01, 0}, {0.1, 10}, {INFINITY, 10}}, 0.5, 0.055, 0},  // halfway through 10..100 ms
        {{{0.001, 0}, {0.01, 0}, {0.1, 10}, {INFINITY, 10}}, 0.9, 0.091, 0},
        {{{0.001, 4}, {0.01, 4}, {0.1, 4}, {INFINITY, 4}}, 0.99, 0.00099, -1},  // within the first bucket
        {{{0.001, 0}, {0.01, 1}, {0.1, 1}, {INFINITY, 3}}, 0.5, 0.1, 1},        // past the last bound
        {{{0.001, 0}, {0.01, 5}, {0.1, 10}, {INFINITY, 10}}, 0.5, 0.01, 0},     // the rank ends a bucket
        {{{0.001, 0}, {INFINITY, 0}}, 0.5, NAN, 0},                             // nothing counted
        {{}, 0.5, NAN, 0},
        {{{0.001, 1}, {0.01, 2}}, 0.5, NAN, 0},  // no +Inf bucket: not a histogram
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        status_quantile_t got = status_quantile(c.h, c.q);
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(std::isnan(got.seconds)) << got.seconds;
            continue;
        }
        EXPECT_NEAR(got.seconds, c.seconds, 1e-9);
        EXPECT_EQ(got.where, c.where);
    }
}

TEST(StatusReader, DaemonsAddUpAndTheTableKeepsToItsWidth)
{
    std::vector<status_file_t> files = {
        parsed("/var/lib/prometheus/node-exporter/zeb-zudid.100.prom",
               status_text(100, 1000,
                           {{"127.0.0.1:1344", {0, 0, 10, 10}},
                            {"a-very-long-icap-server-name.example.org:11344", {10, 10, 10, 10}}})),
        parsed("zeb-zudid.200.prom", status_text(200, 960, {{"127.0.0.1:1344", {0, 0, 0, 20}}})),
    };
    auto servers = status_servers(files[0].samples);
    ASSERT_EQ(servers.size(), 2u);
    status_histogram_t sum = status_latency(servers[0]);
    status_histogram_add(&sum, status_latency(status_servers(files[1].samples)[0]));
    EXPECT_EQ(sum[INFINITY], 30);
    EXPECT_EQ(sum[0.1], 10);

    for (int width : {80, 100, 60}) {
        SCOPED_TRACE(width);
        std::string table = status_table(files, 1001, width);
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE((int)line.size(), std::max(width, 71)) << line;
        }
        EXPECT_NE(table.find("pid 100, up 1h01m, written "), std::string::npos) << table;
        EXPECT_NE(table.find("1 s ago\n"), std::string::npos) << table;
        EXPECT_NE(table.find("41 s ago, STALE"), std::string::npos) << table;
        EXPECT_NE(table.find("received 1234567,"), std::string::npos) << table;
        EXPECT_NE(table.find("STALE: not rewritten for 41 s"), std::string::npos) << table;
        // Three servers, 40 replies: 10 under 1 ms, 10 of 10..100 ms, 20 past 100 ms.
        EXPECT_NE(table.find("ALL 2 DAEMONS"), std::string::npos) << table;
        EXPECT_NE(table.find("3 of 3 in"), std::string::npos) << table;
        EXPECT_NE(table.find("20     20     0  >100  >100  >100\n"), std::string::npos) << table;
        EXPECT_NE(table.find("40     40     0   100  >100  >100\n"), std::string::npos) << table;
    }
    std::string wide = status_table(files, 1001, 200);
    EXPECT_NE(wide.find("a-very-long-icap-server-name.example.org:11344/reqmod"), std::string::npos) << wide;
    EXPECT_NE(wide.find("/var/lib/prometheus/node-exporter/zeb-zudid.100.prom: pid 100"), std::string::npos);
    std::string narrow = status_table(files, 1001, 80);
    EXPECT_NE(narrow.find("\na-very-long-icap-serv~ in service"), std::string::npos) << narrow;
    EXPECT_EQ(narrow.find("/var/lib/prometheus/node-exporter/zeb-zudid.100.prom\n  pid 100, up 1h01m"), 0u) << narrow;
    EXPECT_NE(narrow.find("\nzeb-zudid.200.prom: pid 200, up 1h01m"), std::string::npos) << narrow;
}

// The transport is a label of the info metric, not a figure of its own; a TLS
// certificate within 14 days of its end gets a line under its server.
TEST(StatusReader, TransportAndCertificateEnd)
{
    const double now = 1700000000;
    std::ostringstream text;
    text << "zeb_zudid_status_timestamp_seconds{pid=\"1\"} " << now << "\n";
    struct {
        const char* server;
        const char* transport;
        double ends;  // 0: no sample
    } servers[] = {
        {"10.0.0.1:1344", "tcp", 0},
        {"10.0.0.2:11344", "tls", now + 90 * 86400},
        {"10.0.0.3:11344", "tls", now + 5 * 86400 + 3 * 3600},
        {"10.0.0.4:11344", "tls", now - 2 * 86400},
    };
    for (const auto& sv : servers) {
        std::string l = std::string("pid=\"1\",group=\"virus\",server=\"") + sv.server + "\",service=\"avscan\"";
        text << "zeb_zudid_server_state{" << l << ",state=\"in_service\"} 1\n";
        text << "zeb_zudid_server_info{" << l << ",istag=\"x\",transport=\"" << sv.transport << "\"} 1\n";
        if (sv.ends != 0) {
            text << "zeb_zudid_server_cert_expiry_timestamp_seconds{" << l << "} " << std::fixed << sv.ends << "\n";
        }
    }
    text << "# EOF\n";
    status_file_t f = parsed("zz.prom", text.str());
    auto got = status_servers(f.samples);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].transport, "tcp");
    EXPECT_EQ(got[1].transport, "tls");
    EXPECT_EQ(got[1].istag, "x");
    EXPECT_EQ(got[1].get("info"), 1);
    EXPECT_EQ(got[2].get("cert_expiry_timestamp_seconds"), now + 5 * 86400 + 3 * 3600);

    std::string table = status_table({f}, now);
    EXPECT_NE(table.find("10.0.0.3:11344/avscan in service"), std::string::npos) << table;
    EXPECT_NE(table.find("\n  certificate ends in 5d03h\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n  certificate ended 2d00h ago\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("certificate ends in 90d"), std::string::npos) << table;
}

}  // namespace
