// testing/screen_viewer.py, the service's end of the screen socket, and the
// lines it records (see the script for what each holds).
#pragma once

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "testing/python_peer.h"

namespace testing_peers {

class ScreenViewer {
 public:
  ScreenViewer() : peer_("screen_viewer.py", {"--out", dir_.path() + "/log"}) {}
  int port() const { return peer_.port(); }
  // The local lane address whose screen socket is this viewer, behaving as
  // `query` says.
  std::string laneURL(const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/ws/device?token=t&" + query;
  }
  std::vector<nlohmann::json> records(const std::string& event) const {
    std::ifstream in(dir_.path() + "/log");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (!v.is_discarded() && v.value("event", "") == event) out.push_back(std::move(v));
    }
    return out;
  }
  size_t count(const std::string& event) const { return records(event).size(); }
  std::vector<uint64_t> seqs() const {
    std::vector<uint64_t> out;
    for (const nlohmann::json& f : records("frame")) out.push_back(f["seq"].get<uint64_t>());
    return out;
  }

 private:
  base::TempDir dir_;
  PythonPeer peer_;
};

}  // namespace testing_peers
