// Path helpers of the runner. Suites and fixtures come from pull requests, so
// every path they name is judged twice: lexically, and with its symbolic links
// resolved.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/platform/fs/fs.h"
#include "internal/tester/internal.h"

namespace ostrel::tester {

namespace fs = platform::fs;

namespace {

// Splits on '/' and drops empty elements, so leading, trailing and doubled slashes add nothing:
// "/a//b/" gives ["a", "b"]. The views point into p, which must outlive the result.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Makes p absolute, then realpath resolves every symbolic link along it; the path must exist, or
// the errno of that failure comes back with the absolute path. The buffer realpath allocates is
// copied and freed.
Result<std::string> realPath(const std::string& p) {
  OSTREL_TRY_ASSIGN(const auto abs, fs::Abs(p));
  char* resolved = ::realpath(abs.c_str(), nullptr);
  if (resolved == nullptr) return errors::Fail(fs::PathError("lstat", abs, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Both paths are cleaned and must be absolute; a relative one is never within anything. The prefix
// has to end at an element boundary, so /w/tests holds /w/tests/a but not /w/testsuite. A root of
// / holds every absolute path.
bool within(std::string_view root, std::string_view path) {
  std::string r = fs::Clean(root), p = fs::Clean(path);
  if (r.empty() || p.empty() || r.front() != '/' || p.front() != '/') return false;
  if (r == "/" || p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Climbs with .. out of base's elements past the common prefix, then descends into target's. With
// base /w/a/b and target /w/c, the common prefix is [w], and the result is ../../c. Equal paths
// give ".".
std::string relPath(std::string_view base, std::string_view target) {
  std::string b = fs::Clean(base), t = fs::Clean(target);
  auto be = elements(b), te = elements(t);
  std::size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(te[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace ostrel::tester
