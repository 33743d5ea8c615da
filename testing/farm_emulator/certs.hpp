#pragma once
// A throwaway certificate authority and a loopback server certificate.
#include <string>

namespace farm_emu {

struct CertFiles {
  std::string ca_file;    // the CA certificate (PEM), the only root a client needs
  std::string cert_file;  // the server certificate (PEM)
  std::string key_file;   // the server's private key (PEM, 0600)
};

// Writes ca.pem, server.pem and server-key.pem into dir; throws on failure.
// The server certificate names localhost and 127.0.0.1.
CertFiles generate_certificates(const std::string& dir);

}  // namespace farm_emu
