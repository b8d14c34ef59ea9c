// Pages a test writes, served over TLS on loopback by website_sites.py.
#pragma once

#include <fstream>
#include <string>
#include <utility>

#include "base/testing/temp_dir.h"
#include "testing/python_peer.h"

namespace testing_peers {

class WebsiteSites {
 public:
  // `host`: the loopback address to serve on.
  explicit WebsiteSites(std::string host = "127.0.0.1")
      : host_(std::move(host)), peer_("website_sites.py", {"--dir", dir_.path(), "--host", host_}) {}
  void put(const std::string& name, const std::string& body) {
    std::ofstream(dir_.join(name)) << body;
  }
  std::string url(const std::string& name) const {
    return "https://" + host_ + ":" + std::to_string(peer_.port()) + "/" + name;
  }

 private:
  base::TempDir dir_;
  std::string host_;
  PythonPeer peer_;
};

}  // namespace testing_peers
