// The test CA through the openssl command: arguments go through execvp, never a shell.
#include "tests/kit/test_ca.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs openssl with args, its output discarded. true when it exits 0.
static bool test_ca_openssl(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("openssl"));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp("openssl", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool test_ca_make(const std::string& dir, const std::string& subject_alt, int days, test_ca_t* out, std::string* err)
{
    mkdir(dir.c_str(), 0700);
    out->dir = dir;
    out->ca_cert = dir + "/ca.pem";
    out->server_cert = dir + "/server.pem";
    out->server_key = dir + "/server.key";
    std::string ca_key = dir + "/ca.key";
    std::string csr = dir + "/server.csr";
    std::string ext = dir + "/server.ext";
    FILE* f = fopen(ext.c_str(), "w");
    if (f == nullptr) {
        *err = "cannot write " + ext;
        return false;
    }
    fprintf(f, "[srv]\nsubjectAltName=%s\nbasicConstraints=CA:FALSE\n", subject_alt.c_str());
    fclose(f);
    std::string d = std::to_string(days);
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key, "-out",
         out->ca_cert, "-days", "3650", "-subj", "/CN=zeb-zudid test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", out->server_key, "-out",
         csr, "-subj", "/CN=zeb-zudid test server"},
        {"x509", "-req", "-in", csr, "-CA", out->ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", out->server_cert,
         "-days", d, "-extfile", ext, "-extensions", "srv"},
    };
    for (const auto& step : steps) {
        if (!test_ca_openssl(step)) {
            *err = "openssl " + step[0] + " failed (is the openssl command installed?)";
            return false;
        }
    }
    return true;
}

bool test_ca_make_client(test_ca_t* ca, std::string* err)
{
    ca->client_cert = ca->dir + "/client.pem";
    ca->client_key = ca->dir + "/client.key";
    std::string csr = ca->dir + "/client.csr";
    std::string ext = ca->dir + "/client.ext";
    FILE* f = fopen(ext.c_str(), "w");
    if (f == nullptr) {
        *err = "cannot write " + ext;
        return false;
    }
    fprintf(f, "[cli]\nextendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
    fclose(f);
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca->client_key, "-out",
         csr, "-subj", "/CN=zeb-zudid test client"},
        {"x509", "-req", "-in", csr, "-CA", ca->ca_cert, "-CAkey", ca->dir + "/ca.key", "-CAcreateserial", "-out",
         ca->client_cert, "-days", "30", "-extfile", ext, "-extensions", "cli"},
    };
    for (const auto& step : steps) {
        if (!test_ca_openssl(step)) {
            *err = "openssl " + step[0] + " failed (is the openssl command installed?)";
            return false;
        }
    }
    if (chmod(ca->client_key.c_str(), 0600) != 0) {
        *err = "cannot chmod " + ca->client_key;
        return false;
    }
    return true;
}
