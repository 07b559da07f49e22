// The store's reader of the working tree. The input is a small tree (see
// SplitSections: "== boundaries/a.yaml" and so on) written into a scratch
// directory whose three category directories exist; a tree that loads is
// saved into a second directory and must load back as the same set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/context/context.h"
#include "internal/store/store.h"

namespace store = ostrel::store;
using ostrel::fuzz::Require;
using ostrel::fuzz::ScratchDir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchDir tree;
  static const ScratchDir copy;
  tree.Clear();
  for (const char* category : {"boundaries", "taints", "variables"}) tree.MakeDir(category);
  for (const auto& s : ostrel::fuzz::SplitSections(ostrel::fuzz::Bytes(data, size), "boundaries/b.yaml")) {
    tree.Write(s.path, s.bytes);
  }

  const ostrel::platform::context::Context ctx;
  auto set = store::New(tree.root()).Load(ctx);
  if (!set) return 0;

  copy.Clear();
  const auto saver = store::New(copy.root());
  if (auto st = saver.Save(ctx, *set); !st) return 0;  // a name no file can hold is refused before writing
  auto back = saver.Load(ctx);
  Require(back.has_value(), "a saved tree loads", back ? "" : back.error().Text());
  Require(*back == *set, "a saved tree loads as the set that was saved");
  return 0;
}
