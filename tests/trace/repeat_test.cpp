// The repeat limit: past TRACE_REPEAT_MAX lines of one text in one second the rest
// are counted, and one line says how many; time is moved through the clock seam.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/trace_capture.h"

namespace {

// Each table case runs against a hand-moved clock, and the text it adds to the trace file must
// match exactly. start() resets the trace and returns the file's length, the case's lambda then
// traces and moves the second, and the comparison skips that length. All cases share one file and
// the one fake_now, so start() has to run before each. A second test sends more texts than the
// limiter can track and balances the lines written against those counted.
struct timeval fake_now;
int fake_clock(struct timeval* tv)
{
    *tv = fake_now;
    return 0;
}

void next_second() { fake_now.tv_sec++; }

// n numbered lines "HEAD i TAIL" for i in [from, from + n).
std::string numbered(const std::string& head, int from, int n, const std::string& tail = "")
{
    std::string out;
    for (int i = from; i < from + n; i++) {
        out += head + std::to_string(i) + tail + "\n";
    }
    return out;
}

std::string repeated(const std::string& line, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) {
        out += line;
    }
    return out;
}

// Expects text without its line end. For a formatted call that is the format itself, so the count
// line shows "connect err: %d" and no number; a time prefix, if any, has to be part of text.
std::string more(const std::string& text, int n)
{
    return text + " ... " + std::to_string(n) + " more like this in the last second\n";
}

// One call site per text: the format's address is the text's identity.
void connect_err(int n) { trace(ERROR, "connect err: %d\n", n); }
void socket_free(int n) { trace(INFO, "socket free(reason: %d)\n", n); }

void connect_errs(int from, int n)
{
    for (int i = from; i < from + n; i++) {
        connect_err(i);
    }
}

constexpr int MAX = static_cast<int>(TRACE_REPEAT_MAX);

// cap is built before SetUp and destroyed after TearDown, so it saves the clock before the fake
// one goes in and puts it back itself. Only the held pass time needs clearing here, in case a test
// stops while holding it.
struct TraceRepeat : ::testing::Test {
    TraceCapture cap;

    void SetUp() override
    {
        g_clock = fake_clock;
        clock_pass_clear();
    }
    void TearDown() override { clock_pass_clear(); }

    // Fresh limiter and file at a fixed second; returns what the file held before.
    size_t start()
    {
        trace_reset();
        // Set before trace_open, which picks the weekday file by the clock.
        fake_now = {1700000000, 250000};
        trace_open(0xffffffff);
        return cap.text().size();
    }
};

}  // namespace

TEST_F(TraceRepeat, BudgetThenOneCountPerTextAndSecond)
{
    const std::string ce = "connect err: ";
    struct {
        const char* name;
        std::function<void()> run;
        std::string expected;
    } cases[] = {
        {"a burst gives the budget, the count comes with the next second, then a new budget",
         [] {
             // Of MAX + 5 calls, MAX are written and 5 counted. The first call of the next second
             // writes that count ahead of its own line. The second burst goes one over, and
             // trace_close writes its count without waiting for the second to end.
             connect_errs(0, MAX + 5);
             next_second();
             connect_errs(100, MAX + 1);
             trace_close();
         },
         numbered(ce, 0, MAX) + more("connect err: %d", 5) + numbered(ce, 100, MAX) + more("connect err: %d", 1)},
        {"the count waits for the second's end: a flush in the same second writes none, the next pass does",
         [] {
             connect_errs(0, MAX + 2);
             trace_flush();
             trace_size_guard();
             trace_raw(ERROR, "same second\n");
             next_second();
             // The count takes the prefix in force when it is written, not that of the lines it
             // stands for, which had none.
             snprintf(g_timestr, sizeof g_timestr, "%s", "12:00:01.000: ");
             trace_size_guard();
             trace_flush();
         },
         numbered(ce, 0, MAX) + "same second\n" + more("12:00:01.000: connect err: %d", 2)},
        {"different texts have their own budgets",
         [] {
             connect_errs(0, MAX + 3);
             // Exactly MAX lines use up the budget with nothing held back, so no count is expected
             // for this text.
             for (int i = 0; i < MAX; i++) {
                 socket_free(i);
             }
             next_second();
             trace_size_guard();
         },
         numbered(ce, 0, MAX) + numbered("socket free(reason: ", 0, MAX, ")") + more("connect err: %d", 3)},
        {"texts passed through %s are told apart",
         [] {
             // Both texts share the format "%s", so the format alone cannot separate them; the
             // passed text has to, and the count line shows it without its line end.
             for (int i = 0; i < MAX + 1; i++) {
                 trace(ERROR, "%s", "ReplaceHTTPheader: not found headerend\n");
             }
             for (int i = 0; i < MAX; i++) {
                 trace(ERROR, "%s", "ReplaceHTTPheader: not found headerend(Location)\n");
             }
             next_second();
             trace_size_guard();
         },
         repeated("ReplaceHTTPheader: not found headerend\n", MAX) +
             repeated("ReplaceHTTPheader: not found headerend(Location)\n", MAX) +
             more("ReplaceHTTPheader: not found headerend", 1)},
        {"a masked-off line writes nothing and counts nothing",
         [] {
             // If these 3 * MAX masked calls used any budget, some of the MAX lines after the mask
             // is widened would be missing or a count would appear.
             g_trace_mask = ERROR;
             for (int i = 0; i < 3 * MAX; i++) {
                 socket_free(i);
             }
             g_trace_mask = ERROR | INFO;
             for (int i = 0; i < MAX; i++) {
                 socket_free(i);
             }
             next_second();
             trace_close();
         },
         numbered("socket free(reason: ", 0, MAX, ")")},
        {"FATAL and DEBUG lines are never limited",
         [] {
             for (int i = 0; i < MAX + 5; i++) {
                 trace(FATAL, "bad icap configuration: %d\n", i);
                 trace(DEBUG, "loop(writable=%d)\n", 0);
             }
             next_second();
             trace_close();
         },
         [] {
             std::string out;
             for (int i = 0; i < MAX + 5; i++) {
                 out += "bad icap configuration: " + std::to_string(i) + "\nloop(writable=0)\n";
             }
             return out;
         }()},
        {"dumps are limited by their title",
         [] {
             // A dump over the limit loses its hex lines along with its title, and one dump counts
             // as one, however many lines it has.
             for (int i = 0; i < MAX + 2; i++) {
                 trace_dump(ICAPSV, "hi", 2, "<<< icap read()=0\n");
             }
             next_second();
             trace_size_guard();
         },
         repeated("<<< icap read()=0\n    00000000: 6869                                | hi\n", MAX) +
             more("<<< icap read()=0", 2)},
        {"the loop's held pass time is the limiter's time",
         [] {
             clock_pass_set();
             connect_errs(0, MAX);
             next_second();  // the seam moves, the pass still holds the old second
             connect_errs(MAX, 1);
             clock_pass_set();
             connect_errs(200, 1);
             clock_pass_clear();
         },
         numbered(ce, 0, MAX) + more("connect err: %d", 1) + numbered(ce, 200, 1)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = start();
        c.run();
        EXPECT_EQ(cap.text().substr(before), c.expected);
    }
}

// More texts in one second than the table has slots: the texts without a slot are
// written in full, and every count of the others is written the next second.
TEST_F(TraceRepeat, FullTableLosesNoCountAndHoldsNoLine)
{
    const int texts = 80;
    std::vector<std::string> lines;
    lines.reserve(texts);
    for (int t = 0; t < texts; t++) {
        lines.push_back("text " + std::to_string(t) + "\n");
    }
    size_t before = start();
    // Going round all the texts in turn keeps them all competing for slots within the same second,
    // each one 3 over its budget.
    for (int i = 0; i < MAX + 3; i++) {
        for (const std::string& line : lines) {
            trace(ERROR, "%s", line.c_str());
        }
    }
    next_second();
    // One more call per text makes MAX + 4 in all, the factor in the sum checked below.
    for (const std::string& line : lines) {
        trace(ERROR, "%s", line.c_str());
    }
    trace_close();

    std::string out = cap.text().substr(before);
    long written = 0, counted = 0, summaries = 0;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        size_t dots = line.find(" ... ");
        if (dots != std::string::npos && line.ends_with(" more like this in the last second")) {
            long n = 0;
            // Skips the five characters of " ... " and stops at the first non-digit: in "text 7
            // ... 3 more like this" dots is 6, and parsing from 11 gives 3.
            std::from_chars(line.data() + dots + 5, line.data() + line.size(), n);
            summaries++;
            counted += n;
        } else {
            written++;
        }
        pos = end + 1;
    }
    // Every call must show up once, either as a line of its own or within a count.
    EXPECT_EQ(written + counted, static_cast<long>(texts) * (MAX + 4));
    EXPECT_GT(summaries, 0);
    EXPECT_LT(summaries, texts);  // the texts beyond the table went out in full
    // A text with a slot had MAX + 3 calls in the first second, so each count must be exactly 3; a
    // slot passed on midway would give other numbers.
    EXPECT_EQ(counted, summaries * 3);
}
