// The local side of installing the skill: path confinement, the marker,
// local-edit detection, staged writes, pruning and the .gitignore entry.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/skill/skill.h"

namespace ostrel::skill {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

constexpr mode_t kAssetMode = 0600;
constexpr mode_t kDirMode = 0750;
constexpr mode_t kNewIgnoreMode = 0644;

// The installed state as the marker records it; only Files matters to a
// later install.
struct marker {
  std::string Skill;
  std::string Origin;
  std::string Version;
  // By each file's one name, every digest recorded under any spelling of it:
  // an older marker may hold two spellings of one file, and either digest
  // is content this installer wrote.
  std::map<std::string, std::set<std::string>> Files;
};

// One file of the bundle, kept under its one name (domain::SkillPathKey).
struct bundleFile {
  std::string target;  // its absolute path
  const std::string* content = nullptr;
};
using bundleFiles = std::map<std::string, bundleFile>;

// A bundle path whose first segment is the marker's name would replace the
// marker or keep it from being written. Letter case is ignored, as some
// file systems ignore it.
bool claimsMarker(std::string_view key) {
  return platform::text::EqualFoldASCII(key.substr(0, key.find('/')), kMarkerName);
}

// The directory part of a cleaned absolute path ("/a/b" -> "/a", "/a" -> "/").
std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// target relative to root when target is root or lies below it (both
// absolute and clean); nothing otherwise.
std::optional<std::string> relUnder(const std::string& root, const std::string& target) {
  if (target == root) return std::string(".");
  if (root == "/") {
    if (target.size() > 1 && target[0] == '/') return target.substr(1);
    return std::nullopt;
  }
  if (target.size() > root.size() && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/') {
    return target.substr(root.size() + 1);
  }
  return std::nullopt;
}

struct absolute {
  std::string skillDir;
  std::string workDir;
};

Result<absolute> absPaths(const std::string& skillDir, const std::string& workDir) {
  absolute out;
  auto s = fs::Abs(skillDir);
  if (!s) return errors::Fail(errors::Errorf("skill: resolve %s: %w", skillDir, s.error()));
  auto w = fs::Abs(workDir);
  if (!w) return errors::Fail(errors::Errorf("skill: resolve %s: %w", workDir, w.error()));
  out.skillDir = std::move(*s);
  out.workDir = std::move(*w);
  return out;
}

// Every bundle path checked and keyed by the file it names. Two spellings of
// one file are one file: the later one wins, as a later duplicate does (the
// service client already kept the later entry of its answer).
Result<bundleFiles> resolveAll(fs::FileSystem& files, const std::string& absSkillDir, const std::string& absWorkDir,
                               const Bundle& b) {
  bundleFiles out;
  std::map<std::string, std::string_view> spelled;  // each file's name as served
  for (const auto& [served, content] : b.Files) {
    OSTREL_TRY_ASSIGN(auto target, resolve(absSkillDir, served));
    OSTREL_TRY(checkNoSymlink(files, target, absWorkDir));
    std::string key = domain::SkillPathKey(served);
    spelled[key] = served;
    out[std::move(key)] = bundleFile{std::move(target), &content};
  }
  // A file cannot also be a directory of other files: refused here, before
  // anything is written, rather than halfway through the writing.
  for (const auto& [key, file] : out) {
    const std::string below = key + "/";
    auto next = out.lower_bound(below);
    if (next != out.end() && next->first.compare(0, below.size(), below) == 0) {
      return errors::Fail(errors::Errorf("%w: %q lies below %q, a file of the bundle", ErrUnsafeBundlePath,
                                         spelled[next->first], spelled[key]));
    }
  }
  return out;
}

// A marker that is missing, unreadable or not what it should be counts as
// none: every differing file is then treated as edited, which is the safe side.
marker readMarker(fs::FileSystem& files, const std::string& skillDir) {
  auto data = files.ReadFile(fs::Join({skillDir, kMarkerName}), fs::Follow::No);
  if (!data) return {};
  auto v = json::Parse(*data);
  if (!v) return {};
  marker m;
  json::ObjectReader r(*data, *v);
  r.String("skill", m.Skill).String("origin", m.Origin).String("version", m.Version);
  r.Custom("files", [&](const json::Value& obj) -> Status {
    if (!obj.IsObject()) return errors::Fail(errors::New("marker files is not an object"));
    for (const auto& member : obj.members) {
      if (!member.value.IsString()) return errors::Fail(errors::New("marker digest is not a string"));
      m.Files[domain::SkillPathKey(member.key)].insert(member.value.text);
    }
    return {};
  });
  if (!r.Finish()) return {};
  return m;
}

// The nearest directory at or above dir (absolute and clean) that exists,
// examined without following links.
Result<std::string> nearestExisting(fs::FileSystem& files, std::string dir) {
  while (true) {
    auto type = files.Lstat(dir);
    if (!type) return errors::Fail(errors::Errorf("skill: stat %s: %w", dir, type.error()));
    if (*type != fs::Type::NotExist || dir == "/") return dir;
    dir = parentDir(dir);
  }
}

// The directories already asked whether this user may write in them, with
// the longest name each takes.
using writableDirs = std::map<std::string, std::size_t>;

// Meets target the way its write will, before anything is written: the
// directory the write stages in, or the nearest existing one where the
// missing ones are created, must take this user's writes, and every name
// created below it must fit. A refusal reads as the step that would fail.
Status meetWrite(fs::FileSystem& files, writableDirs& writable, const std::string& target) {
  const std::string dir = parentDir(target);
  OSTREL_TRY_ASSIGN(const std::string base, nearestExisting(files, dir));
  auto it = writable.find(base);
  if (it == writable.end()) {
    auto max = files.WritableDir(base);
    if (!max) {
      if (base == dir) return errors::Fail(errors::Errorf("skill: stage %s: %w", target, max.error()));
      return errors::Fail(errors::Errorf("skill: create %s: %w", dir, max.error()));
    }
    it = writable.emplace(base, *max).first;
  }
  // Where a directory exists, the check for links has already met a name
  // too long in it; below a missing one only this finds it, and names it
  // the same way.
  std::string prefix = base;
  const std::string below = *relUnder(base, target);
  std::string_view rest = below;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    prefix = fs::Join({prefix, name});
    if (name.size() > it->second) {
      return errors::Fail(errors::Errorf("skill: stat %s: %w", prefix, fs::PathError("lstat", prefix, ENAMETOOLONG)));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return {};
}

// Sorts every bundle file into new, current, unchanged or edited, and meets
// each, and the marker, the way the write will: any failure here ends the
// install before anything is written.
Result<std::vector<std::string>> classify(fs::FileSystem& files, const bundleFiles& bundle, const marker& old,
                                          const std::string& absSkillDir, bool force) {
  std::vector<std::string> edited;
  writableDirs writable;
  for (const auto& [rel, file] : bundle) {
    auto existing = files.ReadFile(file.target, fs::Follow::No);
    if (!existing && !errors::Is(existing.error(), fs::ErrNotExist)) {
      return errors::Fail(errors::Errorf("skill: read %s: %w", file.target, existing.error()));
    }
    OSTREL_TRY(meetWrite(files, writable, file.target));
    if (!existing) continue;
    const std::string have = sum(*existing);
    if (have == sum(*file.content)) continue;
    if (auto it = old.Files.find(rel); it != old.Files.end() && it->second.count(have)) continue;
    edited.push_back(rel);
  }
  OSTREL_TRY(meetWrite(files, writable, fs::Join({absSkillDir, kMarkerName})));
  if (!edited.empty() && !force) {
    std::string names;
    for (const auto& e : edited) names += (names.empty() ? "" : ", ") + e;
    return errors::Fail(errors::Errorf("%w: %s; pass --force to overwrite", ErrEditedLocally, names));
  }
  return edited;
}

// Deletes the files of the old install that the bundle no longer carries,
// unless the user edited them; paths the marker should never have held are
// passed over.
Result<std::vector<std::string>> prune(fs::FileSystem& files, const std::string& absSkillDir,
                                       const std::string& absWorkDir, const bundleFiles& bundle, const marker& old) {
  std::vector<std::string> removed;
  // Both sides are keyed by the file's one name, so "./SKILL.md" in an older
  // marker is the SKILL.md the bundle just wrote.
  for (const auto& [rel, digests] : old.Files) {
    if (bundle.count(rel)) continue;
    auto target = resolve(absSkillDir, rel);
    if (!target) continue;
    // A marker entry that names no regular file is passed over like any
    // other path the marker should never have held.
    if (auto type = files.Lstat(*target); type && *type != fs::Type::Regular && *type != fs::Type::NotExist) {
      continue;
    }
    if (auto st = checkNoSymlink(files, *target, absWorkDir); !st) {
      if (errors::Is(st.error(), ErrUnsafeBundlePath)) continue;
      return errors::Fail(st.error());
    }
    auto data = files.ReadFile(*target, fs::Follow::No);
    if (!data) {
      if (errors::Is(data.error(), fs::ErrNotExist)) continue;
      return errors::Fail(errors::Errorf("skill: read %s: %w", *target, data.error()));
    }
    if (!digests.count(sum(*data))) continue;
    if (auto st = files.Remove(*target); !st) {
      return errors::Fail(errors::Errorf("skill: remove %s: %w", *target, st.error()));
    }
    removed.push_back(rel);
  }
  return removed;
}

// Replaces name in the held directory dir with data through a tmp-* file
// there, leaving it with exactly mode; path names the file in messages.
Status writeIn(fs::Dir& dir, std::string_view name, const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = dir.CreateTemp("tmp-*");
  if (!tmp) return errors::Fail(errors::Errorf("skill: stage %s: %w", path, tmp.error()));
  const std::string staged = fs::Base((*tmp)->Name());
  Status st = (*tmp)->Write(data);
  if (st) st = (*tmp)->Chmod(mode);
  if (st) st = (*tmp)->Close();
  if (st) st = dir.Rename(staged, name);
  if (!st) {
    (void)(*tmp)->Close();
    (void)dir.Remove(staged);
    return errors::Fail(errors::Errorf("skill: write %s: %w", path, st.error()));
  }
  return {};
}

// A directory that could not be opened or created; a symbolic link found
// there now, after the check, is refused as the check would have refused it.
errors::Error createFailure(const std::string& dir, const errors::Error& err) {
  if (fs::ErrnoOf(err) == ELOOP) {
    if (const auto* info = errors::As<fs::PathErrorInfo>(err)) {
      return errors::Errorf("%w: %s is a symlink", ErrUnsafeBundlePath, info->Path);
    }
  }
  return errors::Errorf("skill: create %s: %w", dir, err);
}

// Writes every bundle file in sorted order. Each directory is opened below
// the skill directory one component at a time without following links, so
// a link swapped in after the check cannot take a write elsewhere.
Status writeAll(fs::Dir& skillDir, const bundleFiles& bundle) {
  std::map<std::string, std::unique_ptr<fs::Dir>> opened;  // by directory below the skill directory
  for (const auto& [rel, file] : bundle) {
    fs::Dir* dir = &skillDir;
    std::string_view name = rel;
    if (const auto slash = rel.rfind('/'); slash != std::string::npos) {
      name.remove_prefix(slash + 1);
      const std::string sub = rel.substr(0, slash);
      auto it = opened.find(sub);
      if (it == opened.end()) {
        auto d = skillDir.OpenBelow(sub, kDirMode);
        if (!d) return errors::Fail(createFailure(parentDir(file.target), d.error()));
        it = opened.emplace(sub, std::move(*d)).first;
      }
      dir = it->second.get();
    }
    OSTREL_TRY(writeIn(*dir, name, file.target, *file.content, kAssetMode));
  }
  return {};
}

Status writeMarker(fs::Dir& skillDir, const Bundle& b, const bundleFiles& bundle) {
  json::Writer w(json::Indent::TwoBlanks);
  w.BeginObject();
  w.Key("skill").String(kSkillName).Key("origin").String(b.Origin).Key("version").String(b.Version);
  w.Key("files").BeginObject();
  for (const auto& [rel, file] : bundle) w.Key(rel).String(sum(*file.content));
  w.EndObject().EndObject();
  // The indented document already ends with its one line feed.
  auto doc = w.Finish();
  if (!doc) return errors::Fail(errors::Errorf("skill: encode marker: %w", doc.error()));
  return writeIn(skillDir, kMarkerName, fs::Join({skillDir.Name(), kMarkerName}), *doc, kAssetMode);
}

// The permission bits of an existing file, its links followed.
std::optional<mode_t> statPerm(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<mode_t>(st.st_mode & 0777);
}

}  // namespace

Result<std::string> resolve(const std::string& base, const std::string& rel) {
  if (rel.empty() || rel == "." || rel[0] == '/' || rel.find('\0') != std::string::npos) {
    return errors::Fail(errors::Errorf("%w: %q must name a file in the skill directory", ErrUnsafeBundlePath, rel));
  }
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return errors::Fail(errors::Errorf("%w: %q escapes the skill directory", ErrUnsafeBundlePath, rel));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (claimsMarker(domain::SkillPathKey(rel))) {
    return errors::Fail(errors::Errorf("%w: %q is reserved for the install marker", ErrUnsafeBundlePath, rel));
  }
  std::string joined = fs::Join({base, rel});
  if (joined == base) {
    return errors::Fail(errors::Errorf("%w: %q must name a file in the skill directory", ErrUnsafeBundlePath, rel));
  }
  if (!relUnder(base, joined)) {
    return errors::Fail(errors::Errorf("%w: %q escapes the skill directory", ErrUnsafeBundlePath, rel));
  }
  return joined;
}

Status checkNoSymlink(fs::FileSystem& files, const std::string& target, const std::string& root) {
  auto rel = relUnder(root, target);
  if (!rel) return errors::Fail(errors::Errorf("%w: %s is not under %s", ErrUnsafeBundlePath, target, root));
  if (*rel == ".") return {};
  std::string prefix = root;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    prefix = fs::Join({prefix, rest.substr(0, slash)});
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto type = files.Lstat(prefix);
    if (!type) return errors::Fail(errors::Errorf("skill: stat %s: %w", prefix, type.error()));
    // Everything below a missing component is created fresh as real directories and files.
    if (*type == fs::Type::NotExist) return {};
    if (*type == fs::Type::Symlink) {
      return errors::Fail(errors::Errorf("%w: %s is a symlink", ErrUnsafeBundlePath, prefix));
    }
  }
  return {};
}

std::optional<std::string> gitRoot(fs::FileSystem& files, const std::string& dir) {
  std::string cur = dir;
  while (true) {
    auto type = files.Lstat(fs::Join({cur, ".git"}));
    if (type && *type != fs::Type::NotExist) return cur;
    if (cur == "/" || cur.find('/') == std::string::npos) return std::nullopt;
    cur = parentDir(cur);
  }
}

std::string escapeIgnore(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (std::string_view("\\!#*?[]").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Result<ignoreOutcome> ignoreSkillDir(fs::FileSystem& files, const std::string& absWorkDir,
                                     const std::string& absSkillDir) {
  const std::string base = gitRoot(files, absWorkDir).value_or(absWorkDir);
  auto rel = relUnder(base, absSkillDir);
  if (!rel) {
    return errors::Fail(errors::Errorf("skill: locate %s under %s: %w", absSkillDir, base,
                                       errors::New("Rel: can't make " + absSkillDir + " relative to " + base)));
  }
  const std::string bare = escapeIgnore(*rel);
  const std::string entry = bare + "/";
  const std::string path = fs::Join({base, ".gitignore"});

  std::string old;
  if (auto data = files.ReadFile(path, fs::Follow::Yes); data) {
    old = std::move(*data);
  } else if (!errors::Is(data.error(), fs::ErrNotExist)) {
    return errors::Fail(errors::Errorf("skill: %w", data.error()));
  }

  std::string_view rest = old;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = platform::text::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line.back() == '/') line.remove_suffix(1);
    if (line == bare || (line.size() == bare.size() + 1 && line[0] == '/' && line.substr(1) == bare)) {
      return ignoreOutcome{};
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::string content = old;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += entry;
  content += '\n';
  OSTREL_TRY(writeFileMode(files, path, content, statPerm(path).value_or(kNewIgnoreMode)));
  return ignoreOutcome{path, entry};
}

Status writeFileMode(fs::FileSystem& files, const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = parentDir(path);
  if (auto st = files.MkdirAll(dir, kDirMode); !st) {
    return errors::Fail(errors::Errorf("skill: create %s: %w", dir, st.error()));
  }
  auto held = files.OpenDir(dir);
  if (!held) return errors::Fail(errors::Errorf("skill: stage %s: %w", path, held.error()));
  return writeIn(**held, fs::Base(path), path, data, mode);
}

Result<InstallResult> Install(const Context& ctx, const std::string& dir, Source& source, bool force) {
  return Install(ctx, dir, source, force, fs::OS());
}

Result<InstallResult> Install(const Context& ctx, const std::string& dir, Source& source, bool force,
                              fs::FileSystem& files) {
  OSTREL_TRY_ASSIGN(const auto bundle, source.Bundle(ctx));
  const std::string skillDir = fs::Join({dir, kSkillsDir, kSkillName});
  OSTREL_TRY_ASSIGN(const auto abs, absPaths(skillDir, dir));
  OSTREL_TRY_ASSIGN(const auto checked, resolveAll(files, abs.skillDir, abs.workDir, bundle));
  const marker old = readMarker(files, abs.skillDir);
  OSTREL_TRY_ASSIGN(auto overwritten, classify(files, checked, old, abs.skillDir, force));

  // Nothing has been written up to here, so every refusal above left the disk as it was.
  // The skill directory is opened from the nearest existing directory down,
  // each missing one created (a new working directory too) and no link
  // followed: below the working directory the check found none, and the
  // working directory's missing parts did not exist then.
  OSTREL_TRY_ASSIGN(const std::string top, nearestExisting(files, abs.workDir));
  auto start = files.OpenDir(top);
  if (!start) return errors::Fail(errors::Errorf("skill: create %s: %w", skillDir, start.error()));
  auto held = (*start)->OpenBelow(*relUnder(top, abs.skillDir), kDirMode);
  if (!held) return errors::Fail(createFailure(skillDir, held.error()));
  OSTREL_TRY(writeAll(**held, checked));
  InstallResult res;
  for (const auto& [rel, file] : checked) res.Written.push_back(rel);
  OSTREL_TRY_ASSIGN(auto removed, prune(files, abs.skillDir, abs.workDir, checked, old));
  OSTREL_TRY(writeMarker(**held, bundle, checked));

  if (auto ignored = ignoreSkillDir(files, abs.workDir, abs.skillDir); ignored) {
    res.IgnoreFile = std::move(ignored->file);
    res.IgnoreEntry = std::move(ignored->entry);
  } else {
    res.IgnoreErr = ignored.error();
  }
  res.Path = skillDir;
  res.Origin = bundle.Origin;
  res.Version = bundle.Version;
  res.Overwritten = std::move(overwritten);
  res.Removed = std::move(removed);
  return res;
}

}  // namespace ostrel::skill
