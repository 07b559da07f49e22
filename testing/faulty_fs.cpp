/*
 * Puts a test hook in front of every call to a wrapped file system. Each FaultyFileSystem method,
 * and each method of the FaultyDir and FaultyFile objects it hands out, first calls the hook with
 * an Op and a path. If the hook returns an error, that error is returned without calling the real
 * object; otherwise the call is forwarded. Directories and temporary files returned by the wrapped
 * system are wrapped in turn with a copy of the hook, so calls made through them later are still
 * reported. Lstat results, listings and file contents pass through unchanged.
 */
#include "testing/faulty_fs.h"

#include <utility>

namespace ostrel::testing {

using errors::Result;
using errors::Status;
using platform::fs::Dir;
using platform::fs::DirEntry;
using platform::fs::EntryInfo;
using platform::fs::File;
using platform::fs::Follow;
using platform::fs::Join;
using platform::fs::Type;

namespace {

// Forwards the three operations of a temporary file created through the faulty system, asking the
// hook first with the file's own name as the path.
class FaultyFile : public File {
 public:
  FaultyFile(std::unique_ptr<File> base, FaultyFileSystem::Hook hook) : base_(std::move(base)), hook_(std::move(hook)) {}
  const std::string& Name() const override { return base_->Name(); }
  Status Chmod(mode_t perm) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Chmod, Name()));
    return base_->Chmod(perm);
  }
  Status Write(std::string_view data) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Write, Name()));
    return base_->Write(data);
  }
  Status Close() override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Close, Name()));
    return base_->Close();
  }

 private:
  std::unique_ptr<File> base_;
  FaultyFileSystem::Hook hook_;
};

class FaultyDir : public Dir {
 public:
  FaultyDir(std::unique_ptr<Dir> base, FaultyFileSystem::Hook hook) : base_(std::move(base)), hook_(std::move(hook)) {}
  const std::string& Name() const override { return base_->Name(); }
  // This is reported as MkdirAll because the directory below may be created, while Open reports
  // OpenDir. Both wrap their result, so calls on the new handle are checked too.
  Result<std::unique_ptr<Dir>> OpenBelow(std::string_view rel, mode_t perm) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::MkdirAll, Join({Name(), rel})));
    return wrap(base_->OpenBelow(rel, perm));
  }
  Result<std::unique_ptr<Dir>> Open(std::string_view rel) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::OpenDir, Join({Name(), rel})));
    return wrap(base_->Open(rel));
  }
  // Only the call itself can be made to fail; the entries come back from the base unchanged.
  Result<std::vector<DirEntry>> ReadDir() override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::ReadDir, Name()));
    return base_->ReadDir();
  }
  Result<EntryInfo> Lstat(std::string_view name) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Lstat, Join({Name(), name})));
    return base_->Lstat(name);
  }
  Result<std::string> ReadFile(std::string_view name, std::size_t max) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::ReadFile, Join({Name(), name})));
    return base_->ReadFile(name, max);
  }
  Status WriteFile(std::string_view name, std::string_view data, mode_t perm) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::WriteFile, Join({Name(), name})));
    return base_->WriteFile(name, data, perm);
  }
  // The hook sees the directory rather than the temporary name, because that name exists only
  // after the call. The returned file is wrapped so that its Chmod, Write and Close reach the
  // hook.
  Result<std::unique_ptr<File>> CreateTemp(std::string_view pattern) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::CreateTemp, Name()));
    OSTREL_TRY_ASSIGN(auto f, base_->CreateTemp(pattern));
    return std::unique_ptr<File>(new FaultyFile(std::move(f), hook_));
  }
  Status Rename(std::string_view from, std::string_view to) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Rename, Join({Name(), from})));
    return base_->Rename(from, to);
  }
  // Only the source path is shown to the hook. A FaultyDir target is unwrapped, so the base
  // implementation is handed the real directory rather than this wrapper.
  Status RenameInto(std::string_view from, Dir& into, std::string_view to) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Rename, Join({Name(), from})));
    // The real directory behind a wrapped one.
    auto* wrapped = dynamic_cast<FaultyDir*>(&into);
    return base_->RenameInto(from, wrapped ? *wrapped->base_ : into, to);
  }
  Status Remove(std::string_view name) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Remove, Join({Name(), name})));
    return base_->Remove(name);
  }
  // Removing an empty directory uses the same Op as removing a file, so one hook rule covers both.
  Status RemoveDir(std::string_view name) override {
    OSTREL_TRY(hook_(FaultyFileSystem::Op::Remove, Join({Name(), name})));
    return base_->RemoveDir(name);
  }

 private:
  // An error from the base call is passed on as it is. A success is wrapped with a copy of this
  // hook, so directories opened at any depth keep reporting.
  Result<std::unique_ptr<Dir>> wrap(Result<std::unique_ptr<Dir>> d) {
    if (!d) return errors::Fail(d.error());
    return std::unique_ptr<Dir>(new FaultyDir(std::move(*d), hook_));
  }

  std::unique_ptr<Dir> base_;
  FaultyFileSystem::Hook hook_;
};

}  // namespace

Result<Type> FaultyFileSystem::Lstat(const std::string& path) {
  OSTREL_TRY(hook_(Op::Lstat, path));
  return base_.Lstat(path);
}

// Permission queries are reported as Lstat, so a hook that fails Lstat on a path fails both calls.
Result<mode_t> FaultyFileSystem::Perm(const std::string& path) {
  OSTREL_TRY(hook_(Op::Lstat, path));
  return base_.Perm(path);
}

Result<std::vector<DirEntry>> FaultyFileSystem::ReadDir(const std::string& path) {
  OSTREL_TRY(hook_(Op::ReadDir, path));
  return base_.ReadDir(path);
}

Result<std::string> FaultyFileSystem::ReadFile(const std::string& path, Follow links, std::size_t max) {
  OSTREL_TRY(hook_(Op::ReadFile, path));
  return base_.ReadFile(path, links, max);
}

Status FaultyFileSystem::MkdirAll(const std::string& path, mode_t perm) {
  OSTREL_TRY(hook_(Op::MkdirAll, path));
  return base_.MkdirAll(path, perm);
}

Status FaultyFileSystem::WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  OSTREL_TRY(hook_(Op::WriteFile, path));
  return base_.WriteFile(path, data, perm);
}

Result<std::unique_ptr<File>> FaultyFileSystem::CreateTemp(const std::string& dir, std::string_view pattern) {
  OSTREL_TRY(hook_(Op::CreateTemp, dir));
  OSTREL_TRY_ASSIGN(auto f, base_.CreateTemp(dir, pattern));
  return std::unique_ptr<File>(new FaultyFile(std::move(f), hook_));
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  OSTREL_TRY(hook_(Op::Rename, from));
  return base_.Rename(from, to);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  OSTREL_TRY(hook_(Op::Remove, path));
  return base_.Remove(path);
}

// Wrapping the opened directory is what extends the hook to calls made relative to it.
Result<std::unique_ptr<Dir>> FaultyFileSystem::OpenDir(const std::string& path) {
  OSTREL_TRY(hook_(Op::OpenDir, path));
  OSTREL_TRY_ASSIGN(auto d, base_.OpenDir(path));
  return std::unique_ptr<Dir>(new FaultyDir(std::move(d), hook_));
}

Result<std::size_t> FaultyFileSystem::WritableDir(const std::string& path) {
  OSTREL_TRY(hook_(Op::Access, path));
  return base_.WritableDir(path);
}

// Lowercase name of an Op for test messages, with "?" for a value outside the enumeration.
std::string_view OpName(FaultyFileSystem::Op op) {
  using Op = FaultyFileSystem::Op;
  switch (op) {
    case Op::Lstat: return "lstat";
    case Op::ReadDir: return "readdir";
    case Op::ReadFile: return "readfile";
    case Op::MkdirAll: return "mkdirall";
    case Op::WriteFile: return "writefile";
    case Op::CreateTemp: return "createtemp";
    case Op::Chmod: return "chmod";
    case Op::Write: return "write";
    case Op::Close: return "close";
    case Op::Rename: return "rename";
    case Op::Remove: return "remove";
    case Op::OpenDir: return "opendir";
    case Op::Access: return "access";
  }
  return "?";
}

}  // namespace ostrel::testing
