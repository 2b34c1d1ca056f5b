#include "platform/model/runtime_support.h"

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform {
namespace {

enum class Architecture { llama, qwen2, qwen3 };

std::optional<Architecture> architectureNamed(std::string_view name) {
  if (name == "llama") return Architecture::llama;
  if (name == "qwen2") return Architecture::qwen2;
  if (name == "qwen3") return Architecture::qwen3;
  return std::nullopt;
}

// Tensor types, by number, whose product with 32-bit activations the CPU arithmetic
// has. The rest (8-bit dot-product intermediates, plain integers, doubles) have none.
bool matrixType(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 30:                             // F32, F16, BF16
    case 2: case 3: case 6: case 7: case 8:              // Q4_0, Q4_1, Q5_0, Q5_1, Q8_0
    case 10: case 11: case 12: case 13: case 14:         // Q2_K to Q6_K
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 29:  // the IQ types
    case 34: case 35: case 39: case 40: case 41: case 42:  // TQ1_0, TQ2_0, MXFP4, NVFP4, Q1_0, Q2_0
      return true;
    default:
      return false;
  }
}
constexpr std::uint32_t f32 = 0;

class Header {
 public:
  explicit Header(const GgufCheck& check) : check_(check) {}

  const GgufValue* find(std::string_view key) const {
    auto found = check_.keys.find(key);
    return found == check_.keys.end() ? nullptr : &found->second;
  }
  // A u32 setting: missing gives fallback, any other type fails (the runtime reads these strictly).
  bool count(std::string_view key, std::optional<std::uint64_t> fallback, std::uint64_t& out) const {
    const GgufValue* value = find(key);
    if (!value) {
      if (!fallback) return false;
      out = *fallback;
      return true;
    }
    if (value->type != ggufU32) return false;
    out = value->integer;
    return true;
  }
  bool text(std::string_view key, std::string& out) const {
    const GgufValue* value = find(key);
    if (!value || value->type != ggufString) return false;
    out = value->text;
    return true;
  }

 private:
  const GgufCheck& check_;
};

struct Expected {
  std::array<std::uint64_t, 4> extents;
  bool matrix;
};

class TensorSet {
 public:
  // Every tensor's name once; false when a name repeats.
  bool take(const std::vector<GgufTensor>& tensors) {
    for (const auto& tensor : tensors)
      if (!present_.emplace(tensor.name, &tensor).second) return false;
    return true;
  }

  // The tensor named name: present in shape and type (optional ones may be absent).
  bool check(const std::string& name, Expected expected, bool required = true) {
    auto found = present_.find(name);
    if (found == present_.end()) return !required;
    used_.insert(name);
    const GgufTensor& tensor = *found->second;
    if (tensor.extents != expected.extents) return false;
    return expected.matrix ? matrixType(tensor.type) : tensor.type == f32;
  }
  bool has(const std::string& name) const { return present_.count(name) != 0; }

  // Loading fails on a tensor the architecture does not build.
  bool allUsed() const { return used_.size() == present_.size(); }

 private:
  std::map<std::string, const GgufTensor*> present_;
  std::set<std::string> used_;
};

Expected vector(std::uint64_t length) { return {{length, 1, 1, 1}, false}; }
Expected matrix(std::uint64_t columns, std::uint64_t rows) { return {{columns, rows, 1, 1}, true}; }

bool knownTokenizer(const Header& header) {
  std::string model, pre;
  if (!header.text("tokenizer.ggml.model", model)) return false;
  const GgufValue* tokens = header.find("tokenizer.ggml.tokens");
  if (!tokens || tokens->type != ggufArray || tokens->elementType != ggufString || tokens->count == 0) return false;
  if (model == "llama") return true;  // sentencepiece
  if (model != "gpt2") return false;
  const GgufValue* merges = header.find("tokenizer.ggml.merges");
  if (!merges || merges->type != ggufArray || merges->elementType != ggufString) return false;
  // The pre-tokenizers of the families we run; the runtime refuses names it does not know.
  if (!header.find("tokenizer.ggml.pre")) return true;
  if (!header.text("tokenizer.ggml.pre", pre)) return false;
  for (const char* known : {"default", "llama3", "llama-v3", "llama-bpe", "qwen2", "smollm"})
    if (pre == known) return true;
  return false;
}

// The vocabulary loader asserts on texts it cannot tell apart: it reads each token's text
// up to its first NUL and names an empty one "[EMPTY_<id>]", then requires one id per text.
bool tokenTextsLoadable(const GgufCheck& check) {
  if (check.tokenTextTooLong) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(check.tokenTexts.size());
  std::vector<std::string> emptyNames;
  for (std::size_t id = 0; id < check.tokenTexts.size(); ++id) {
    const std::string& text = check.tokenTexts[id];
    // A NUL inside cuts the text short in the vocabulary load (and aborts it there).
    if (text.find('\0') != std::string::npos) return false;
    if (text.empty()) emptyNames.push_back("[EMPTY_" + std::to_string(id) + "]");
  }
  std::size_t empty = 0;
  for (const std::string& text : check.tokenTexts) {
    // Two ids with one text abort the vocabulary load (its id and text tables differ in size).
    if (!seen.insert(text.empty() ? std::string_view(emptyNames[empty++]) : std::string_view(text)).second)
      return false;
  }
  return true;
}

// The norm epsilons the graphs read: NaN, an infinity or a negative value aborts the
// CPU's (fused) norm; an epsilon of another type is not read as one.
bool normEpsilonsUsable(const GgufCheck& check) {
  for (const auto& [key, value] : check.keys) {
    const std::string_view name = key;
    if (!name.ends_with(".attention.layer_norm_rms_epsilon") && !name.ends_with(".attention.layer_norm_epsilon"))
      continue;
    if (value.type != ggufF32 && value.type != ggufF64) return false;
    if (!std::isfinite(value.real) || !(value.real > 0)) return false;
  }
  return true;
}

// The runtime reads the weights into buffers of its own (it does not map the file, whose
// CPU buffer would assert 32-byte alignment); reading, it fails on alignments of 1 and 2
// bytes and runs 8. A power of two of at least 8, then.
constexpr std::uint64_t smallestReadAlignment = 8;
bool alignmentUsable(const Header& header) {
  const GgufValue* alignment = header.find("general.alignment");
  return !alignment || (alignment->type == ggufU32 && alignment->integer >= smallestReadAlignment &&
                        (alignment->integer & (alignment->integer - 1)) == 0);
}

}  // namespace

bool runtimeRunsModel(const GgufCheck& check) {
  if (check.state != GgufState::complete) return false;
  const Header header(check);
  std::string name;
  if (!header.text("general.architecture", name)) return false;
  const std::optional<Architecture> architecture = architectureNamed(name);
  if (!architecture) return false;
  if (!knownTokenizer(header) || !tokenTextsLoadable(check)) return false;
  if (!normEpsilonsUsable(check) || !alignmentUsable(header)) return false;

  const std::string prefix = name + ".";
  std::uint64_t context, embedding, layers, feedForward, heads, kvHeads, keyLength, valueLength, rotary, experts;
  if (!header.count(prefix + "context_length", std::nullopt, context) || context == 0) return false;
  if (!header.count(prefix + "embedding_length", std::nullopt, embedding) || embedding == 0) return false;
  if (!header.count(prefix + "block_count", std::nullopt, layers) || layers == 0 || layers > 512) return false;
  if (!header.count(prefix + "feed_forward_length", std::nullopt, feedForward) || feedForward == 0) return false;
  if (!header.count(prefix + "attention.head_count", std::nullopt, heads) || heads == 0) return false;
  if (!header.count(prefix + "attention.head_count_kv", heads, kvHeads) || kvHeads == 0 || heads % kvHeads != 0)
    return false;
  if (!header.count(prefix + "attention.key_length", embedding / heads, keyLength) || keyLength == 0) return false;
  if (!header.count(prefix + "attention.value_length", embedding / heads, valueLength)) return false;
  if (!header.count(prefix + "rope.dimension_count", keyLength, rotary)) return false;
  // The graphs of these architectures assume one head size and rotation over all of it.
  if (valueLength != keyLength || rotary != keyLength) return false;
  // Mixtures of experts are another graph.
  if (!header.count(prefix + "expert_count", 0, experts) || experts != 0) return false;
  const GgufValue* epsilon = header.find(prefix + "attention.layer_norm_rms_epsilon");
  if (!epsilon || epsilon->type != ggufF32) return false;
  std::string scaling = "linear";
  if (header.find(prefix + "rope.scaling.type") && !header.text(prefix + "rope.scaling.type", scaling)) return false;
  const bool longRope = scaling == "longrope";
  if (scaling != "none" && scaling != "linear" && scaling != "yarn" && !longRope) return false;
  const std::uint64_t vocabulary = header.find("tokenizer.ggml.tokens")->count;

  TensorSet tensors;
  if (!tensors.take(check.tensors)) return false;
  // Width of the query projection, and of the key and value projections.
  const std::uint64_t query = *architecture == Architecture::qwen2 ? embedding : keyLength * heads;
  const std::uint64_t keys = keyLength * kvHeads, values = valueLength * kvHeads;
  bool ok = tensors.check("token_embd.weight", matrix(embedding, vocabulary)) &&
            tensors.check("output_norm.weight", vector(embedding)) &&
            tensors.check("output.weight", matrix(embedding, vocabulary), false);
  if (*architecture == Architecture::qwen2) ok = ok && tensors.check("output.bias", vector(vocabulary), false);
  if (*architecture == Architecture::llama) {
    const char* factors[] = {"rope_factors_long.weight", "rope_factors_short.weight"};
    if (longRope)
      for (const char* factor : factors) ok = ok && tensors.check(factor, vector(rotary / 2), false);
    else
      ok = ok && tensors.check("rope_freqs.weight", vector(rotary / 2), false);
  }
  for (std::uint64_t layer = 0; ok && layer < layers; ++layer) {
    const std::string block = "blk." + std::to_string(layer) + ".";
    ok = tensors.check(block + "attn_norm.weight", vector(embedding)) &&
         tensors.check(block + "attn_output.weight", matrix(query, embedding)) &&
         tensors.check(block + "ffn_norm.weight", vector(embedding)) &&
         tensors.check(block + "ffn_gate.weight", matrix(embedding, feedForward)) &&
         tensors.check(block + "ffn_down.weight", matrix(feedForward, embedding)) &&
         tensors.check(block + "ffn_up.weight", matrix(embedding, feedForward));
    // One fused projection, or three with optional biases.
    if (tensors.has(block + "attn_qkv.weight")) {
      ok = ok && tensors.check(block + "attn_qkv.weight", matrix(embedding, query + keys + values)) &&
           tensors.check(block + "attn_qkv.bias", vector(query + keys + values), false);
    } else {
      ok = ok && tensors.check(block + "attn_q.weight", matrix(embedding, query)) &&
           tensors.check(block + "attn_k.weight", matrix(embedding, keys)) &&
           tensors.check(block + "attn_v.weight", matrix(embedding, values)) &&
           tensors.check(block + "attn_q.bias", vector(query), false) &&
           tensors.check(block + "attn_k.bias", vector(keys), false) &&
           tensors.check(block + "attn_v.bias", vector(values), false);
    }
    if (*architecture == Architecture::llama) {
      ok = ok && tensors.check(block + "attn_output.bias", vector(embedding), false) &&
           tensors.check(block + "ffn_gate.bias", vector(feedForward), false) &&
           tensors.check(block + "ffn_down.bias", vector(embedding), false) &&
           tensors.check(block + "ffn_up.bias", vector(feedForward), false);
    }
    if (*architecture == Architecture::qwen3) {
      ok = ok && tensors.check(block + "attn_q_norm.weight", vector(keyLength)) &&
           tensors.check(block + "attn_k_norm.weight", vector(keyLength));
    }
  }
  return ok && tensors.allUsed();
}

}  // namespace platform
