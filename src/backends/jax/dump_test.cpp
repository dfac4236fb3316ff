/*
 * Tests the dump naming helpers with fixed hashes and names, then the writers against a fresh
 * temporary folder. The fixture points the dump config at a not yet existing subfolder with both
 * switches on, and redirects standard-error output through a plain function into a vector, so
 * warnings can be counted and compared. Other tests cover the one-warning-per-operation rule, the
 * stop after a failed write, IR metadata key order and encoding failure, the process-wide IR claim
 * set, and rewriter numbering.
 */
#include "backends/jax/dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/fnv.h"
#include "platform/base/stderr_writer.h"

namespace ormik::backends::jax {
namespace {

TEST(JaxDumpNames, HashesAndNames) {
  // The empty text hashes to FNV-1a's starting value, since no byte is mixed in.
  EXPECT_EQ(text_hash_hex(""), "cbf29ce484222325");
  EXPECT_EQ(text_hash_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(hash_hex(0xab), "00000000000000ab");

  struct Case {
    std::string_view name;
    std::string_view dump;
  };
  // A multi-byte character yields one "_", not one per byte, and punctuation such as "/" or "!"
  // also becomes "_".
  const Case cases[] = {
      {"", "artifact"},        {"\xce\xb1\xce\xb2", "__"}, {"a/b", "a_b"}, {"x.y-z", "x.y-z"},
      {"main__arg_0", "main__arg_0"}, {"\xf0\x9f\x98\x80!", "__"},  {"a b", "a_b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_dump_name(c.name), c.dump) << c.name;

  EXPECT_EQ(source_dump_stem("main", 0x42d6902bd2065b4dull), "main_42d6902bd2065b4d");
  // An empty entry is named "artifact" before the hash is appended.
  EXPECT_EQ(source_dump_stem("", 1), "artifact_0000000000000001");
  EXPECT_EQ(ir_dump_stem("main", 0x42d6902bd2065b4dull, 2), "main_42d6902bd2065b4d_0000000000000002");

  EXPECT_EQ(rewriter_dump_file_name(0, "f"), "0000_f.rewriter.core.txt");
  EXPECT_EQ(rewriter_dump_file_name(42, "main__f__0"), "0042_main__f__0.rewriter.core.txt");
  EXPECT_EQ(rewriter_dump_file_name(9999, "f"), "9999_f.rewriter.core.txt");
  // Past 9999 the number keeps its five digits, and a non-ASCII name still gives one "_".
  EXPECT_EQ(rewriter_dump_file_name(10000, "\xce\xb1"), "10000__.rewriter.core.txt");
}

// Catches the warning lines instead of writing them.
std::vector<std::string>* g_lines = nullptr;
// The writer is a free function with no state of its own, so it reaches the current fixture's
// vector through g_lines.
void catch_line(std::string_view line) { g_lines->emplace_back(line); }

class JaxDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_dir() + "/ormik-dump-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    config_.dir = root_ + "/dumps";
    config_.dump_ir = true;
    config_.dump_rewriter = true;
    g_lines = &lines_;
    // The previous writer is kept so TearDown can put it back.
    previous_ = set_stderr_writer(catch_line);
  }
  void TearDown() override {
    // The writer is restored before g_lines is cleared, so no later warning goes through a null
    // pointer.
    set_stderr_writer(previous_);
    g_lines = nullptr;
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // Reads a dump file whole, in binary mode; a missing file reads as empty.
  std::string read(std::string_view name) const {
    std::ifstream in(*config_.dir + "/" + std::string(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_;
  JaxDumpConfig config_;
  std::vector<std::string> lines_;
  StderrWriter previous_ = nullptr;
};

TEST_F(JaxDumpTest, SourceDumpAndItsMetadata) {
  std::string source = "import jax\nimport jax.numpy as jnp\n\ndef main():\n    pass\n";
  uint64_t h = fnv1a_64(source);
  dump_jax_source(config_, "main", source, h, false);
  EXPECT_TRUE(lines_.empty());
  std::string stem = "main_" + hash_hex(h);
  EXPECT_EQ(read(stem + ".py"), source);
  EXPECT_EQ(read(stem + ".meta.json"),
            "{\n  \"entry\": \"main\",\n  \"returns_rng_pair\": false,\n  \"source_hash\": \"" + hash_hex(h) + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(config_.dir->c_str(), &st), 0);
  // The dump folder did not exist before and was created with owner-only permissions.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The meta keeps the entry as it is; the file name sanitises it.
  dump_jax_source(config_, "f\"\xce\xb1", source, h, true);
  // The file name has "f__": the quote and the following character each become "_", then "_" joins
  // the hash. The metadata keeps the entry as given, with only the quote escaped.
  EXPECT_EQ(read("f__" + std::string("_") + hash_hex(h) + ".meta.json"),
            "{\n  \"entry\": \"f\\\"\xce\xb1\",\n  \"returns_rng_pair\": true,\n  \"source_hash\": \"" + hash_hex(h) +
                "\"\n}");

  // Without a folder nothing happens.
  dump_jax_source(JaxDumpConfig{}, "main", source, h, false);
  // A config without a folder writes nothing and prints no warning.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(JaxDumpTest, AnUnusableFolderGivesOneWarningPerOperation) {
  std::string file = root_ + "/file";
  { std::ofstream(file) << "x"; }
  // A regular file stands where the dump folder should be.
  JaxDumpConfig bad = config_;
  bad.dir = file;
  dump_jax_source(bad, "main", "src", 1, false);
  dump_rewriter_core(bad, "f", core::Expr(core::Expr::Int{1, {}}), core::Expr(core::Expr::Int{2, {}}));
  // Each operation opens the folder on its own, so two operations give two identical warnings.
  ASSERT_EQ(lines_.size(), 2u);
  for (const std::string& line : lines_)
    EXPECT_EQ(line, "[ORMIK JAX DUMP WARNING] failed to create JAX dump dir `" + file + "`: is not a directory\n");
}

TEST_F(JaxDumpTest, AFailedWriteWarnsOnceAndStops) {
  // A folder in the place of the source file: the write fails, the meta is
  // not attempted.
  std::string source = "x";
  uint64_t h = fnv1a_64(source);
  ASSERT_EQ(::mkdir(config_.dir->c_str(), 0700), 0);
  // A folder in the place of the .py file makes the atomic write fail.
  ASSERT_EQ(::mkdir((*config_.dir + "/main_" + hash_hex(h) + ".py").c_str(), 0700), 0);
  dump_jax_source(config_, "main", source, h, false);
  ASSERT_EQ(lines_.size(), 1u);
  // rfind at position 0 checks only the prefix, since the reason after it comes from the system.
  EXPECT_EQ(lines_[0].rfind("[ORMIK JAX DUMP WARNING] failed to write JAX source dump `main_" + hash_hex(h) + ".py`: ",
                            0),
            0u)
      << lines_[0];
  struct stat st {};
  // The metadata file must not exist, showing the writer stopped after the first failure.
  EXPECT_NE(::stat((*config_.dir + "/main_" + hash_hex(h) + ".meta.json").c_str(), &st), 0);
}

TEST_F(JaxDumpTest, IrMetadataKeysInByteOrder) {
  auto dir = open_dump_dir(*config_.dir);
  ASSERT_TRUE(dir);
  std::string sig = "0:ArrayImpl[shape=(3,),dtype=float64]";
  auto error = write_ir_dump_meta(dir->get(), "stem", "main", 0x42d6902bd2065b4dull, sig, "stablehlo", false);
  // A successful write returns no text.
  EXPECT_FALSE(error);
  EXPECT_EQ(read("stem.meta.json"), "{\n"
                                    "  \"arg_signature\": \"0:ArrayImpl[shape=(3,),dtype=float64]\",\n"
                                    "  \"arg_signature_hash\": \"" +
                                        text_hash_hex(sig) +
                                        "\",\n"
                                        "  \"dialect\": \"stablehlo\",\n"
                                        "  \"entry\": \"main\",\n"
                                        "  \"returns_rng_pair\": false,\n"
                                        "  \"source_hash\": \"42d6902bd2065b4d\"\n"
                                        "}");
  // An entry that is not valid UTF-8 fails at encoding, and the returned text is the warning to
  // show.
  auto bad = write_ir_dump_meta(dir->get(), "stem", "main\xff", 1, sig, "hlo", false);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "failed to encode JAX IR dump metadata: string is not valid UTF-8");
}

TEST_F(JaxDumpTest, IrDumpKeysAreClaimedOnce) {
  // root_ makes the key unique to this run, since the claim set lives for the process and is
  // shared by every test.
  std::string key = "main:" + root_ + ":0:int[shape=-,dtype=-]";
  EXPECT_EQ(claim_ir_dump(key), IrDumpClaim::First);
  EXPECT_EQ(claim_ir_dump(key), IrDumpClaim::Seen);
  EXPECT_EQ(claim_ir_dump(key + "x"), IrDumpClaim::First);
  // Releasing one key leaves the others claimed, so "x" stays Seen afterwards.
  release_ir_dump_claim(key);
  EXPECT_EQ(claim_ir_dump(key), IrDumpClaim::First);
  EXPECT_EQ(claim_ir_dump(key + "x"), IrDumpClaim::Seen);
}

TEST_F(JaxDumpTest, RewriterDumpsNumberedAcrossTheProcess) {
  using core::Expr;
  Expr before = Expr::Var{"x", std::nullopt, std::nullopt};
  Expr after = Expr::Int{3, std::nullopt};
  dump_rewriter_core(config_, "f", before, after);
  dump_rewriter_core(config_, "g", after, before);
  // Off unless both the folder and the switch are set: no number is used.
  JaxDumpConfig off = config_;
  off.dump_rewriter = false;
  // With the switch off this call takes no number and writes no file.
  dump_rewriter_core(off, "h", before, after);
  EXPECT_TRUE(lines_.empty());

  std::vector<std::string> names;
  for (const auto& entry : {std::string("f"), std::string("g")}) {
    std::string found;
    // Other tests in the process may already have advanced the shared counter, so each file is
    // found by trying numbers in order.
    for (int n = 0; n < 10000 && found.empty(); ++n) {
      std::string name = rewriter_dump_file_name(static_cast<uint64_t>(n), entry);
      if (std::ifstream(*config_.dir + "/" + name).good()) found = name;
    }
    ASSERT_FALSE(found.empty()) << entry;
    names.push_back(found);
  }
  // Below 10000 the padded names sort in counter order, so f's dump came before g's.
  EXPECT_LT(names[0], names[1]);
  EXPECT_EQ(read(names[0]), ";; before rewriter\nx\n\n;; after rewriter\n3\n");
  EXPECT_EQ(read(names[1]), ";; before rewriter\n3\n\n;; after rewriter\nx\n");
  // Exactly two entries in the folder: the switched-off call wrote nothing and no temporary files
  // were left behind.
  EXPECT_EQ(std::system(("test $(ls -A '" + *config_.dir + "' | wc -l) -eq 2").c_str()), 0);
}

}  // namespace
}  // namespace ormik::backends::jax
