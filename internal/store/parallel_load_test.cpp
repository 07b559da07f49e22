// A load that reads on several threads must give exactly what reading the
// files one by one in order gives: the same set, the same manifest, the same
// first failure and the same duplicate; and a cancelled context stops it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/store/store_testing.h"
#include "testing/faulty_fs.h"

namespace ostrel::store {
namespace {

using namespace testfix;
namespace fs = platform::fs;

// Enough valid files per category that several threads are busy at once.
constexpr int kPadding = 60;

// A boundary file with every field a load requires, its keys in sorted order; the id is passed in
// so that each file's identity differs from its file name.
std::string boundaryYAML(const std::string& id) {
  return "enabled: true\nenforcement: PREVENT\nid: " + id + "\nname: Boundary " + id +
         "\nseverity: HIGH\nvorlinRules:\n- code: permit;\n";
}
// The smallest taint the load accepts: a disabled flag and an id.
std::string taintYAML(const std::string& id) { return "enabled: false\nid: " + id + "\n"; }
// A list variable of two items, one a string and one a number, named by the given name.
std::string variableYAML(const std::string& name) {
  return "data:\n  elementType: string\n  items:\n  - a\n  - 1.50\nkind: list\nname: " + name + "\n";
}

// A valid tree of kPadding files per category, named b000.yaml, t000.yaml, v000.yaml, ...
void writeValidTree(const testing::TempDir& dir) {
  MakeTree(dir);
  // Sixty of each category gives 180 files, more than the seven threads used below can take in one
  // round.
  for (int i = 0; i < kPadding; ++i) {
    char n[8];
    // "%03d" pads the index to three digits, so 7 becomes "007" and name order follows index order
    // (b007 before b010); the cases below rely on this to place one file before or after another.
    std::snprintf(n, sizeof n, "%03d", i);
    dir.Write(std::string("boundaries/b") + n + ".yaml", boundaryYAML(std::string("b-") + n));
    dir.Write(std::string("taints/t") + n + ".yaml", taintYAML(std::string("t-") + n));
    dir.Write(std::string("variables/v") + n + ".yaml", variableYAML(std::string("v_") + n));
  }
}

// Success and failure fold into one string, so a single EXPECT_EQ compares either outcome and
// prints the error text when they differ.
std::string outcome(const Result<domain::ResourceSet>& r) { return r ? "loaded" : r.error().Text(); }

struct BadTree {
  const char* name;
  // Overwrites or adds files in an already valid tree.
  std::function<void(const testing::TempDir&)> spoil;
  std::string want;  // the failure, as reading the files in order meets it first
};

TEST(ParallelLoad, FailsAsAFileOrderLoadWould) {
  // Every content failure below begins with this prefix; the stray-file case has its own.
  const std::string invalid = "store: invalid resource content: ";
  const BadTree cases[] = {
      {"bad files in every category: the first boundary is reported",
       [](const testing::TempDir& d) {
         // b050 is written first, yet b010 is reported: the order is by file name, not by write
         // order, and boundaries come before taints and variables.
         d.Write("boundaries/b050.yaml", "id: b-050\n");
         d.Write("boundaries/b010.yaml", "id: b-010\nseverity: HIGH\n");
         d.Write("taints/t001.yaml", "id: t-001\n");
         d.Write("variables/v000.yaml", "name: v_000\n");
       },
       invalid + "boundaries/b010.yaml: missing required field(s): enabled, vorlinRules"},
      {"a later category's bad files wait for the earlier category",
       [](const testing::TempDir& d) {
         // The bad variable waits because taints come first; within taints, t058 precedes t059 by
         // name, so its two-document error wins.
         d.Write("variables/v002.yaml", "name: v_002\nkind: List\ndata: {}\n");
         d.Write("taints/t059.yaml", "enabled: true\n");
         d.Write("taints/t058.yaml", "id: t-058\nenabled: true\n---\nid: again\nenabled: true\n");
       },
       invalid + "taints/t058.yaml: multiple YAML documents in one file — only the first would be applied; split "
                 "them into one file per resource"},
      {"a duplicate identity names the later file, then the earlier one",
       [](const testing::TempDir& d) {
         // b040 and b055 both repeat the id held by b003.yaml; b040 is met first, and the error
         // cites b003 as the earlier definition. The bad v001 sits in a later category.
         d.Write("boundaries/b040.yaml", boundaryYAML("b-003"));
         d.Write("boundaries/b055.yaml", boundaryYAML("b-003"));
         d.Write("variables/v001.yaml", "---\nname: x\n---\nname: y\n");
       },
       invalid + "boundaries/b040.yaml: duplicate \"b-003\", already defined in boundaries/b003.yaml"},
      {"a duplicate before a bad file of the same category",
       [](const testing::TempDir& d) {
         // The duplicate in t030 precedes the bad flag in t031 by name, so it is the one reported.
         d.Write("taints/t030.yaml", taintYAML("t-002"));
         d.Write("taints/t031.yaml", "enabled: maybe\nid: t-031\n");
       },
       invalid + "taints/t030.yaml: duplicate \"t-002\", already defined in taints/t002.yaml"},
      {"a bad file before a duplicate of the same category",
       [](const testing::TempDir& d) {
         // The reverse order: the empty name in v020 precedes v021, which repeats v_000.
         d.Write("variables/v020.yaml", "name: ''\ndata: {elementType: s, items: []}\nkind: list\n");
         d.Write("variables/v021.yaml", variableYAML("v_000"));
       },
       invalid + "variables/v020.yaml: no id/name — every resource needs one"},
      {"a stray file in a later category waits for the earlier categories' files",
       [](const testing::TempDir& d) {
         // notes.txt belongs to variables, which follow taints, so the bad t045 is reported ahead
         // of it.
         d.Write("variables/notes.txt", "x");
         d.Write("taints/t045.yaml", "id: t-045\n");
       },
       invalid + "taints/t045.yaml: missing required field(s): enabled"},
      {"a stray file is reported when every earlier file is valid",
       [](const testing::TempDir& d) {
         // "notes.txt" sorts before "v001.yaml" ('n' before 'v'), so the layout error comes ahead
         // of v001's bad content.
         d.Write("variables/notes.txt", "x");
         d.Write("variables/v001.yaml", "name: v_001\n");
       },
       "store: unsupported resource layout: " + std::string("ROOT") +
           "/variables/notes.txt is not a .yaml resource file (remove it or rename it to *.yaml)"},
      {"reserved taints come last and the first by id is named",
       [](const testing::TempDir& d) {
         // t050 precedes t051 by file name, yet the failure names t051's "SYSTEM.alpha", which
         // sorts before "system.zeta" in byte order.
         d.Write("taints/t050.yaml", taintYAML("system.zeta"));
         d.Write("taints/t051.yaml", taintYAML("SYSTEM.alpha"));
       },
       invalid + "taints/t051.yaml: taint \"SYSTEM.alpha\" is in the reserved SYSTEM. namespace "
                 "(server-managed and read-only); remove this file"},
  };
  for (const BadTree& c : cases) {
    testing::TempDir dir;
    writeValidTree(dir);
    c.spoil(dir);
    std::string want = c.want;
    // The stray-file message holds the absolute path, which is known only once the temporary
    // directory exists.
    if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, dir.path());
    const FileStore store(dir.path());
    // One worker is the file-by-file baseline that the expected text describes.
    EXPECT_EQ(outcome(store.WithLoadWorkers(1).Load(Background())), want) << c.name;
    // Several thread counts, seven of them not dividing the 180 files evenly, and five runs each,
    // because scheduling differs from run to run.
    for (std::size_t workers : {2u, 4u, 7u}) {
      for (int run = 0; run < 5; ++run) {
        EXPECT_EQ(outcome(store.WithLoadWorkers(workers).Load(Background())), want)
            << c.name << " with " << workers << " threads";
      }
    }
  }
}

TEST(ParallelLoad, GivesTheSetAndManifestOfAFileOrderLoad) {
  testing::TempDir dir;
  writeValidTree(dir);
  const FileStore store(dir.path());
  auto one = store.WithLoadWorkers(1).Load(Background());
  ASSERT_TRUE(one) << one.error().Text();
  // 3 × 60 = 180 resources, every one read.
  ASSERT_EQ(one->Boundaries.size() + one->Taints.size() + one->Variables.size(), 3u * kPadding);
  auto manifest = one->Manifest();
  ASSERT_TRUE(manifest);
  // Worker counts of 0 and 4 must give the same set and hashes as 1.
  for (std::size_t workers : {0u, 1u, 4u}) {
    // LoadHashed returns the set together with its hashes, which form a result of their own; both
    // are compared with the one-worker load.
    auto many = store.WithLoadWorkers(workers).LoadHashed(Background());
    ASSERT_TRUE(many) << many.error().Text();
    EXPECT_EQ(many->Set, *one) << workers;
    ASSERT_TRUE(many->Hashes) << many->Hashes.error().Text();
    EXPECT_EQ(*many->Hashes, *manifest) << workers;
  }
}

TEST(ParallelLoad, ACancelledContextStopsTheLoad) {
  testing::TempDir dir;
  writeValidTree(dir);
  for (std::size_t workers : {1u, 4u}) {
    auto ctx = Background().WithCancel();
    // Atomic because the callback runs on every reading thread.
    std::atomic<int> reads{0};
    // Cancelled while the fifth file is read, as Ctrl-C would.
    ostrel::testing::FaultyFileSystem cancelling(fs::OS(), [&](ostrel::testing::FaultyFileSystem::Op op, const std::string&) -> errors::Status {
      // The pre-increment lets exactly one call see 5, so Cancel runs once, in the middle of the
      // load.
      if (op == ostrel::testing::FaultyFileSystem::Op::ReadFile && ++reads == 5) ctx.Cancel();
      return {};
    });
    auto set = FileStore(dir.path(), cancelling).WithLoadWorkers(workers).LoadHashed(ctx);
    ASSERT_FALSE(set) << workers;
    // The load's error wraps the context's and names the root.
    EXPECT_EQ(set.error().Text(), "read " + dir.path() + ": context canceled") << workers;
    // errors::Is must still find ErrCanceled through that wrapping, so callers can tell a
    // cancellation from a failed read.
    EXPECT_TRUE(errors::Is(set.error(), platform::context::ErrCanceled));
    // Each thread finishes at most the file it holds.
    EXPECT_LE(reads.load(), 5 + static_cast<int>(workers)) << workers;
  }
}

}  // namespace
}  // namespace ostrel::store
