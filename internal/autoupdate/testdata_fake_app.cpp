// A stand-in for the program in update tests. What it does is written after its
// own executable bytes as "\nFAKEAPP:<label>:<mode>\n", so an old and a new copy
// of the same file behave differently:
//   --update-confirm <path>  mode "confirm" writes <label> to <path>; "exit"
//                            exits 3 at once; "hang" never confirms.
//   no arguments             appends "<label> started" to $FAKEAPP_LOG.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const std::string marker = "\nFAKEAPP:";
  size_t at = bytes.rfind(marker);
  if (at == std::string::npos) return 2;
  std::string spec = bytes.substr(at + marker.size());
  spec = spec.substr(0, spec.find('\n'));
  std::string label = spec.substr(0, spec.find(':'));
  std::string mode = spec.substr(spec.find(':') + 1);

  if (argc == 3 && std::string(argv[1]) == "--update-confirm") {
    if (mode == "exit") return 3;
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::minutes(10));
      return 0;
    }
    std::ofstream(argv[2]) << label;
    return 0;
  }
  if (const char* log = ::getenv("FAKEAPP_LOG")) {
    std::ofstream(log, std::ios::app) << label << " started\n";
  }
  return 0;
}
