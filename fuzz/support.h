// Shared by the fuzz targets: a broken property is a crash that names itself,
// inputs that carry several files, and one scratch directory per process.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fuzz {

// libFuzzer keeps an input that aborts; the message says which property broke.
[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One file of a multi-file input.
struct Section {
  std::string path;
  std::string_view bytes;
};

// An input of several files: each begins with a line "== <path>" and runs to
// the next such line. Text before the first header belongs to defaultPath.
// Paths are kept inside the tree: no leading "/", no "." or ".." element,
// no NUL; a path that breaks this is dropped with its bytes.
inline std::vector<Section> SplitSections(std::string_view input, std::string_view defaultPath) {
  constexpr std::string_view kHeader = "== ";
  std::vector<Section> out;
  auto safe = [](std::string_view p) {
    if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find('/', start);
      if (end == std::string_view::npos) end = p.size();
      std::string_view elem = p.substr(start, end - start);
      if (elem.empty() || elem == "." || elem == "..") return false;
      start = end + 1;
    }
    return true;
  };
  std::string path(defaultPath);
  std::size_t bodyStart = 0;
  auto flush = [&](std::size_t bodyEnd) {
    if (safe(path)) out.push_back({path, input.substr(bodyStart, bodyEnd - bodyStart)});
  };
  for (std::size_t pos = 0; pos < input.size();) {
    if (input.substr(pos).starts_with(kHeader)) {
      if (pos > 0) flush(pos);  // the text before the first header only when there is some
      std::size_t eol = input.find('\n', pos);
      if (eol == std::string_view::npos) eol = input.size();
      path = std::string(input.substr(pos + kHeader.size(), eol - pos - kHeader.size()));
      bodyStart = eol < input.size() ? eol + 1 : eol;
      pos = bodyStart;
      continue;
    }
    std::size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush(input.size());
  return out;
}

// A directory of its own for the life of the process, emptied between inputs.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrelctl-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) Broken("mkdtemp failed");
    root_ = pattern;
  }
  ~ScratchDir() {
    Clear();
    ::rmdir(root_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Removes everything below the root (links are removed, not followed).
  void Clear() const {
    ::nftw(
        root_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW* f) {
          if (f->level > 0) ::remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  void MakeDir(std::string_view rel) const {
    std::string p = root_;
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      p += "/" + std::string(rel.substr(start, end - start));
      ::mkdir(p.c_str(), 0750);
      start = end + 1;
    }
  }

  // Writes rel (its directories created); a path that ends in "/" makes a directory.
  void Write(std::string_view rel, std::string_view bytes) const {
    if (!rel.empty() && rel.back() == '/') {
      MakeDir(rel);
      return;
    }
    if (std::size_t slash = rel.rfind('/'); slash != std::string_view::npos) MakeDir(rel.substr(0, slash));
    const std::string p = Path(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // a path that names a directory already made: the tree is what it is
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

 private:
  std::string root_;
};

}  // namespace ostrel::fuzz
