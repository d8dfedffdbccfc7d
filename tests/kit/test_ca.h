// A test certificate authority made with the openssl command: a CA and a server
// certificate it signs, for TLS test peers and benchmarks.
#pragma once

#include <string>

struct test_ca_t {
    std::string dir;          // where the files are
    std::string ca_cert;      // the CA certificate (PEM): tls_ca= of a server line
    std::string server_cert;  // the server certificate (PEM), signed by the CA
    std::string server_key;   // its key (PEM, unencrypted)
    std::string client_cert;  // after test_ca_make_client: a client certificate the CA signs
    std::string client_key;   // its key (PEM, unencrypted, mode 0600)
};

// Makes a CA and a server certificate for subject_alt (an openssl subjectAltName
// value, such as "DNS:localhost,IP:127.0.0.1") valid for days, in dir (created when
// missing). false with the reason in *err when the openssl command fails.
bool test_ca_make(const std::string& dir, const std::string& subject_alt, int days, test_ca_t* out, std::string* err);
// Adds a client certificate (CN zeb-zudid test client, for client authentication)
// signed by ca's CA, in ca's folder. false with the reason in *err.
bool test_ca_make_client(test_ca_t* ca, std::string* err);
