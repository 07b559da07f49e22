// The baseline of startup_bench: a minimal C++ program that, like
// `ostrelctl version`, loads the C++ runtime, writes one line and exits.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string line = argc > 1 ? std::string(argv[1]) : std::string("0.0.0");
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
