// Debian's e2guardian as an ICAP test peer: REQMOD service "request" on a port
// of its own, started in the foreground as the current user from a
// configuration, lists, log and pid file written into a temporary folder. Only
// the story library and the language files are read from the package.
// Header-only.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/cicap.h"

namespace e2guardian {

constexpr const char* E2GUARDIAN_BIN = "/usr/sbin/e2guardian";
constexpr const char* STORY_DIR = "/etc/e2guardian";
constexpr const char* LANGUAGE_DIR = "/usr/share/e2guardian/languages";

struct options_t {
    std::vector<std::string> banned_sites = {"blocked.example"};
    // 3: the stock HTML block page (about 50 KB); 0: a short "Access Denied" page.
    int reporting_level = 3;
};

// The lists a filter group's story library looks up, as "type name [messageno]";
// each gets a file of its own, empty but the banned sites.
constexpr const char* GROUP_LISTS[] = {
    "sitelist banned 500",
    "ipsitelist banned 510",
    "urllist banned 501",
    "regexpboollist banned 503",
    "regexpboollist banneduseragent 522",
    "sitelist bannedssl 520",
    "ipsitelist bannedssl 520",
    "sitelist grey",
    "ipsitelist grey",
    "urllist grey",
    "sitelist greyssl",
    "ipsitelist greyssl",
    "sitelist exception 602",
    "ipsitelist exception 602",
    "urllist exception 603",
    "regexpboollist exception 609",
    "regexpboollist exceptionuseragent 610",
    "sitelist refererexception 620",
    "ipsitelist refererexception 620",
    "urllist refererexception 620",
    "sitelist embededreferer",
    "ipsitelist embededreferer",
    "urllist embededreferer",
    "regexpreplacelist change",
    "regexpreplacelist sslreplace",
    "regexpreplacelist redirect",
    "sitelist localbanned 560",
    "searchlist localbanned 581",
    "sitelist localgrey",
    "sitelist localgreyssl",
    "sitelist localexception 662",
    "fileextlist bannedextension 900",
    "mimelist bannedmime 800",
    "sitelist exceptionfile",
    "ipsitelist exceptionfile",
    "urllist exceptionfile",
    "regexpreplacelist headermods",
    "regexpboollist bannedheader",
    "regexpboollist exceptionheader",
    "regexpreplacelist addheader",
    "regexpreplacelist searchterms",
    "searchlist banned",
    "searchlist override",
    "sitelist bannedbypass 500",
    "sitelist nocheckcert",
    "ipsitelist nocheckcert",
};

// One e2guardian. Tests check start()'s result with ASSERT so a missing
// server fails the test instead of skipping it.
class server_t {
public:
    explicit server_t(options_t options = {}) : options_(std::move(options)) {}
    ~server_t()
    {
        stop();
        cicap::remove_temp_dir(dir_);
    }
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    // Writes the configuration, starts e2guardian and waits until its ICAP
    // port accepts. "" on success, otherwise why, with its output.
    std::string start()
    {
        if (access(E2GUARDIAN_BIN, X_OK) != 0) {
            return std::string(E2GUARDIAN_BIN) + " is not installed (apt-get install e2guardian)";
        }
        std::string err = make_folder();
        if (!err.empty()) {
            return err;
        }
        pid_ = cicap::spawn({E2GUARDIAN_BIN, "-N", "-c", dir_ + "/e2guardian.conf"}, dir_ + "/e2guardian.out");
        if (pid_ < 0) {
            return std::string("fork: ") + strerror(errno);
        }
        long end = cicap::now_ms() + 30000;
        while (!cicap::port_accepts(port_)) {
            if (cicap::reap(pid_, 0)) {
                pid_ = -1;
                return "e2guardian exited at start-up; its output:\n" + cicap::read_file(dir_ + "/e2guardian.out");
            }
            if (cicap::now_ms() >= end) {
                stop();
                return "e2guardian did not listen on port " + std::to_string(port_) + "; its output:\n" +
                       cicap::read_file(dir_ + "/e2guardian.out");
            }
            usleep(20000);
        }
        return "";
    }

    // In the foreground e2guardian 5.3 lets SIGTERM pass without stopping, so
    // it is killed; it is one process, and its port closes with it.
    void stop()
    {
        if (pid_ > 0) {
            cicap::stop_process(pid_, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    // The access log: one line per logged request, tab-separated.
    std::string access_log() const { return cicap::read_file(dir_ + "/access.log"); }

private:
    std::string make_folder()
    {
        if (std::string why = cicap::make_temp_dir("/tmp/zz-e2g-XXXXXX", &dir_); !why.empty()) {
            return why;
        }
        port_ = cicap::free_port();
        proxy_port_ = cicap::free_port(port_);
        if (port_ == 0 || proxy_port_ == 0) {
            return "no free port on 127.0.0.1";
        }
        const passwd* pw = getpwuid(getuid());
        const group* gr = getgrgid(getgid());
        if (pw == nullptr || gr == nullptr) {
            return "no name for the current user or group";
        }
        std::filesystem::create_directory(dir_ + "/lists");
        std::string banned;
        for (const std::string& s : options_.banned_sites) {
            banned += s + "\n";
        }
        std::string story =
            std::string(".Include<") + STORY_DIR + "/common.story>\n.Include<" + STORY_DIR + "/site.story>\n";
        bool ok = write_file("lists/banned.sitelist", banned) && write_file("f1.story", story) &&
                  write_file("e2guardian.conf", main_conf(pw->pw_name, gr->gr_name)) &&
                  write_file("e2guardianf1.conf", group_conf());
        return ok ? "" : "cannot write the e2guardian configuration in " + dir_;
    }

    bool write_file(const std::string& name, const std::string& text) const
    {
        return cicap::write_file(dir_ + "/" + name, text);
    }

    // A list line for the configuration; its file is made empty unless it exists.
    std::string list_line(const std::string& type, const std::string& name, const std::string& extra)
    {
        std::string path = dir_ + "/lists/" + name + "." + type;
        if (!std::filesystem::exists(path)) {
            cicap::write_file(path, "");
        }
        return type + " = 'name=" + name + extra + ",path=" + path + "'\n";
    }

    std::string main_conf(const std::string& user, const std::string& group)
    {
        std::string d = dir_;
        std::string c;
        c += std::string("languagedir = '") + LANGUAGE_DIR + "'\nlanguage = 'ukenglish'\n";
        c += "loglevel = 3\nlogfileformat = 6\nloglocation = '" + d + "/access.log'\n";
        c += "filterip = 127.0.0.1\nfilterports = " + std::to_string(proxy_port_) + "\n";
        c += "icapport = " + std::to_string(port_) + "\nicapreqmodurl = 'request'\n";
        c += "filtergroups = 1\nfiltergroupslist = '" + d + "/lists/filtergroupslist'\n";
        cicap::write_file(d + "/lists/filtergroupslist", "");
        c += list_line("iplist", "bannedclient", ",messageno=100,logmessageno=103");
        c += list_line("iplist", "exceptionclient", ",messageno=600");
        c += list_line("iplist", "authexception", ",messageno=602");
        c += list_line("sitelist", "authexception", ",messageno=602");
        c += list_line("urllist", "authexception", ",messageno=603");
        c += std::string("preauthstoryboard = '") + STORY_DIR + "/preauth.story'\n";
        c += "usecustombannedimage = off\nusecustombannedflash = off\nenablessl = off\n";
        // Without these lines, 5.3 refuses to start.
        c += "proxytimeout = 5\nconnecttimeout = 5\nproxyexchange = 61\npcontimeout = 55\n";
        c += "maxcontentfiltersize = 2048\nmaxcontentramcachescansize = 2048\nmaxcontentfilecachescansize = 20000\n";
        c += "filecachedir = '" + d + "'\nhttpworkers = 20\n";
        cicap::write_file(d + "/download.conf", "plugname = 'default'\n");
        c += "downloadmanager = '" + d + "/download.conf'\n";
        c += "nodaemon = on\npidfilename = '" + d + "/e2guardian.pid'\n";
        c += "daemonuser = '" + user + "'\ndaemongroup = '" + group + "'\n";
        return c;
    }

    std::string group_conf()
    {
        std::string d = dir_;
        std::string c = "groupname = 'zz_group'\nstoryboard = '" + d + "/f1.story'\n";
        for (const char* entry : GROUP_LISTS) {
            std::istringstream words(entry);
            std::string type, name, messageno;
            words >> type >> name >> messageno;
            c += list_line(type, name, messageno.empty() ? "" : ",messageno=" + messageno);
        }
        for (const char* plain :
             {"bannedphraselist", "weightedphraselist", "exceptionphraselist", "contentregexplist"}) {
            cicap::write_file(d + "/lists/" + plain, "");
            c += std::string(plain) + " = '" + d + "/lists/" + plain + "'\n";
        }
        c += "maxuploadsize = -1\nnaughtynesslimit = 50\nreportinglevel = " + std::to_string(options_.reporting_level) +
             "\n";
        c += "sslmitm = off\n";
        return c;
    }

    options_t options_;
    std::string dir_;
    int port_ = 0;
    int proxy_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace e2guardian
