// The GGUF check behind "availability", on files written with ggml's own GGUF writer:
// every tensor type the runtime reads, alignments, cuts, and damaged headers.
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "platform/model/gguf.h"
#include "read_file.h"

namespace {

using platform::GgufState;

class GgufFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-gguf-test-XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A GGUF with one tensor of the given type and shape, zero-filled; the alignment key
  // is written when given.
  std::string write(ggml_type type, int64_t columns, int64_t rows, std::optional<uint32_t> alignment = std::nullopt) {
    ggml_init_params params{static_cast<size_t>(16) << 20, nullptr, false};
    ggml_context* context = ggml_init(params);
    ggml_tensor* tensor = ggml_new_tensor_2d(context, type, columns, rows);
    ggml_set_name(tensor, "weights");
    gguf_context* gguf = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "llama");
    if (alignment) gguf_set_val_u32(gguf, "general.alignment", *alignment);
    gguf_add_tensor(gguf, tensor);
    const std::string path = directory_ + "/" + std::to_string(++count_) + ".gguf";
    EXPECT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    const std::size_t meta = gguf_get_meta_size(gguf);
    gguf_free(gguf);
    ggml_free(context);
    if (alignment) {
      // The writer pads by its own alignment (32), not by the key it was given: move
      // the data to the declared boundary by hand.
      std::string bytes = readFileText(path);
      std::string data = bytes.substr(meta);
      bytes.resize(meta);
      bytes.resize(GGML_PAD(meta, *alignment), '\0');
      data.resize(GGML_PAD(data.size(), *alignment), '\0');
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes << data;
    }
    return readFileText(path);
  }

  GgufState check(const std::string& bytes) {
    const std::string path = directory_ + "/check.gguf";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return platform::checkGgufFile(path).state;
  }

  std::string directory_;
  int count_ = 0;
};

TEST_F(GgufFiles, EveryTensorTypeIsMeasuredExactly) {
  int types = 0;
  for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
    const auto* traits = ggml_get_type_traits(static_cast<ggml_type>(t));
    if (traits->blck_size <= 0 || traits->type_size == 0) continue;  // removed types
    SCOPED_TRACE(traits->type_name);
    const std::string bytes = write(static_cast<ggml_type>(t), 2 * traits->blck_size, 3);
    EXPECT_EQ(check(bytes), GgufState::complete);
    // The writer pads the data to the alignment; the data itself ends earlier, and one
    // byte short of it the file is still being written.
    const std::size_t data = 2 * 3 * traits->type_size;
    const std::size_t end = bytes.size() - (GGML_PAD(data, 32) - data);
    EXPECT_EQ(check(bytes.substr(0, end)), GgufState::complete);
    EXPECT_EQ(check(bytes.substr(0, end - 1)), GgufState::incomplete);
    ++types;
  }
  EXPECT_GT(types, 30);
}

TEST_F(GgufFiles, AlignmentMovesTheDataSection) {
  // 8 floats of data, padded to 256 bytes: the data starts at a multiple of 256.
  const std::string aligned = write(GGML_TYPE_F32, 8, 1, 256);
  ASSERT_EQ(aligned.size() % 256, 0u);
  const std::size_t end = aligned.size() - 256 + 32;
  EXPECT_EQ(check(aligned.substr(0, end)), GgufState::complete);
  EXPECT_EQ(check(aligned.substr(0, end - 1)), GgufState::incomplete);
  // Alignments that are not powers of two are not GGUF.
  std::string odd = aligned;
  const std::size_t at = odd.find("general.alignment");
  ASSERT_NE(at, std::string::npos);
  odd[at + 17 + 4] = 3;  // the value after the key and its u32 type
  odd[at + 17 + 5] = 0;
  EXPECT_EQ(check(odd), GgufState::invalid);
}

TEST_F(GgufFiles, EveryCutOfTheHeaderIsIncomplete) {
  const std::string bytes = write(GGML_TYPE_F16, 32, 2);
  for (std::size_t length = 0; length < bytes.size(); ++length)
    ASSERT_EQ(check(bytes.substr(0, length)), GgufState::incomplete) << length;
}

TEST_F(GgufFiles, DamagedHeadersEndWithoutCrashingOrHanging) {
  const std::string bytes = write(GGML_TYPE_Q8_0, 64, 4);
  std::string version = bytes;
  version[4] = 1;
  EXPECT_EQ(check(version), GgufState::invalid);
  EXPECT_EQ(check("GGUX" + bytes.substr(4)), GgufState::invalid);
  // Counts far beyond the file: the walk stops where the file ends.
  std::string keys = bytes;
  keys[16 + 5] = 0x7F;
  EXPECT_EQ(check(keys), GgufState::incomplete);
  std::string tensors = bytes;
  tensors[8 + 6] = 0x7F;
  EXPECT_NE(check(tensors), GgufState::complete);
  // Random damage anywhere in the header gives some state, every time.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string damaged = bytes;
    for (int flips = 0; flips < 4; ++flips)
      damaged[8 + random() % 300] = static_cast<char>(random());
    const GgufState state = check(damaged);
    EXPECT_TRUE(state == GgufState::complete || state == GgufState::incomplete || state == GgufState::invalid);
  }
}

TEST_F(GgufFiles, TheHeaderIsKeptForTheRuntimeCheck) {
  ggml_init_params params{static_cast<size_t>(1) << 20, nullptr, false};
  ggml_context* context = ggml_init(params);
  ggml_tensor* matrix = ggml_new_tensor_2d(context, GGML_TYPE_Q8_0, 64, 3);
  ggml_set_name(matrix, "blk.0.ffn_up.weight");
  ggml_tensor* vector = ggml_new_tensor_1d(context, GGML_TYPE_F32, 64);
  ggml_set_name(vector, "output_norm.weight");
  gguf_context* gguf = gguf_init_empty();
  gguf_set_val_str(gguf, "general.architecture", "qwen3");
  gguf_set_val_u32(gguf, "qwen3.block_count", 28);
  gguf_set_val_f32(gguf, "qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
  const char* tokens[] = {"a", "b", "c"};
  gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", tokens, 3);
  gguf_add_tensor(gguf, matrix);
  gguf_add_tensor(gguf, vector);
  const std::string path = directory_ + "/kept.gguf";
  ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
  gguf_free(gguf);
  ggml_free(context);

  const platform::GgufCheck header = platform::checkGgufFile(path);
  ASSERT_EQ(header.state, GgufState::complete);
  EXPECT_EQ(header.keys.at("general.architecture").text, "qwen3");
  EXPECT_EQ(header.keys.at("qwen3.block_count").type, platform::ggufU32);
  EXPECT_EQ(header.keys.at("qwen3.block_count").integer, 28u);
  EXPECT_FLOAT_EQ(static_cast<float>(header.keys.at("qwen3.attention.layer_norm_rms_epsilon").real), 1e-6f);
  const platform::GgufValue& list = header.keys.at("tokenizer.ggml.tokens");
  EXPECT_EQ(list.elementType, platform::ggufString);
  EXPECT_EQ(list.count, 3u);
  ASSERT_EQ(header.tensors.size(), 2u);
  EXPECT_EQ(header.tensors[0].name, "blk.0.ffn_up.weight");
  EXPECT_EQ(header.tensors[0].type, static_cast<std::uint32_t>(GGML_TYPE_Q8_0));
  EXPECT_EQ(header.tensors[0].extents, (std::array<std::uint64_t, 4>{64, 3, 1, 1}));
  EXPECT_EQ(header.tensors[1].dimensions, 1u);

  // A cut file keeps nothing of its header.
  const std::string bytes = readFileText(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
  const platform::GgufCheck cut = platform::checkGgufFile(path);
  EXPECT_EQ(cut.state, GgufState::incomplete);
  EXPECT_TRUE(cut.keys.empty() && cut.tensors.empty());
}

TEST_F(GgufFiles, AKeyNamedTwiceIsRefused) {
  ggml_init_params params{static_cast<size_t>(1) << 20, nullptr, false};
  ggml_context* context = ggml_init(params);
  ggml_tensor* tensor = ggml_new_tensor_1d(context, GGML_TYPE_F32, 8);
  ggml_set_name(tensor, "weights");
  gguf_context* gguf = gguf_init_empty();
  gguf_set_val_u32(gguf, "korvane.first", 1);
  gguf_set_val_u32(gguf, "korvane.other", 2);
  gguf_add_tensor(gguf, tensor);
  const std::string path = directory_ + "/twice.gguf";
  ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
  gguf_free(gguf);
  ggml_free(context);
  std::string bytes = readFileText(path);
  EXPECT_EQ(check(bytes), GgufState::complete);
  const std::size_t at = bytes.find("korvane.other");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 13, "korvane.first");
  EXPECT_EQ(check(bytes), GgufState::invalid);
}

}  // namespace
