#include "ner/model.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "text/json.h"
#include "text/unicode.h"
#include "ner/lru.h"
#include "ner/runtime.h"
#include "ner/split.h"
#include "platform/cores.h"

namespace kelp_ner::model {
namespace {

namespace bj = boost::json;
namespace uni = kelp_text::unicode;
using kelp_engine::Entity;
using kelp_engine::RecognizerError;

constexpr std::size_t kMaxFileBytes = 256u << 20;  // far above any tokenizer.json or config.json
constexpr int kOptimizationLevel = 3;             // basic, extended and layout optimisations

// A mutex that stays unusable once an exception left a holder's scope: what it guards may be
// half changed.
struct PoisonMutex {
  std::mutex mu;
  bool poisoned = false;
};

class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m) : m_(m), lock_(m.mu), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
  }
  bool poisoned() const { return m_.poisoned; }

 private:
  PoisonMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

struct KeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept {
    std::size_t h;  // a digest already: any eight of its bytes hash well
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

using EntityList = std::shared_ptr<const std::vector<Entity>>;

kelp::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kelp::make_unexpected(std::generic_category().message(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return kelp::make_unexpected(std::generic_category().message(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return kelp::make_unexpected(std::string("larger than ") + std::to_string(kMaxFileBytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

NerError model_error(std::string_view file, const std::string& text) {
  return NerError::model(std::string(file) + ": " + text);
}

bool has_letter(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    const auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) {
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
      ++p;
      continue;
    }
    std::size_t len = 1;
    char32_t c = uni::decode_at(s, p, &len);
    if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
    p += len;
  }
  return false;
}

}  // namespace

struct NerModel::State {
  explicit State(Tokenizer t) : tokenizer(std::move(t)) {}

  Tokenizer tokenizer;
  std::vector<Label> labels;
  std::size_t max_sequence = kMaxSequence;
  std::int64_t pad = 0;
  bool token_types = false;
  std::unique_ptr<Session> session;
  mutable PoisonMutex session_mu;
  mutable LruMap<CacheKey, EntityList, KeyHash> cache{kCacheEntries};
  mutable PoisonMutex cache_mu;
};

kelp::expected<ModelConfig, NerError> read_config(std::string_view json) {
  auto doc = kelp_text::json::parse(json);
  if (!doc) return kelp::make_unexpected(model_error("config.json", doc.error()));
  const bj::object* root = doc->if_object();
  const bj::value* id2label = root ? root->if_contains("id2label") : nullptr;
  if (id2label == nullptr || !id2label->is_object()) {
    return kelp::make_unexpected(model_error("config.json", "no id2label"));
  }
  const bj::object& map = id2label->as_object();
  ModelConfig c;
  c.labels.assign(map.size(), parse_label("O"));
  for (const auto& kv : map) {
    std::string_view key = kv.key();
    std::string_view digits = key.starts_with('+') ? key.substr(1) : key;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
      return kelp::make_unexpected(
          model_error("config.json id2label", "\"" + std::string(key) + "\" is not an unsigned decimal number"));
    }
    if (ec == std::errc::result_out_of_range) {
      return kelp::make_unexpected(model_error("config.json id2label", "\"" + std::string(key) + "\" is too large"));
    }
    if (id >= map.size()) return kelp::make_unexpected(model_error("config.json id2label", "ids are not 0..n"));
    c.labels[id] = parse_label(kv.value().is_string() ? std::string_view(kv.value().as_string()) : "O");
  }
  if (const bj::value* m = root->if_contains("max_position_embeddings")) {
    if (m->is_uint64()) c.max_sequence = static_cast<std::size_t>(std::min<std::uint64_t>(m->as_uint64(), kMaxSequence));
    else if (m->is_int64() && m->as_int64() >= 0) {
      c.max_sequence = static_cast<std::size_t>(std::min<std::int64_t>(m->as_int64(), kMaxSequence));
    }
  }
  return c;
}

std::vector<std::size_t> plan_batches(std::span<const std::size_t> token_counts) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < token_counts.size();) {
    std::size_t n = 1;
    while (i + n < token_counts.size() && (n + 1) * std::max<std::size_t>(token_counts[i + n], 1) <= kBatchTokens) ++n;
    rows.push_back(n);
    i += n;
  }
  return rows;
}

kelp::expected<std::shared_ptr<NerModel>, NerError> NerModel::load(const std::filesystem::path& folder) {
  auto config_text = read_text(folder / "config.json");
  if (!config_text) return kelp::make_unexpected(model_error("config.json", config_text.error()));
  auto config = read_config(*config_text);
  if (!config) return kelp::make_unexpected(config.error());

  auto tokenizer_text = read_text(folder / "tokenizer.json");
  if (!tokenizer_text) return kelp::make_unexpected(model_error("tokenizer.json", tokenizer_text.error()));
  auto tokenizer = Tokenizer::parse(*tokenizer_text);
  if (!tokenizer) return kelp::make_unexpected(model_error("tokenizer.json", tokenizer.error()));
  auto state = std::make_unique<State>(std::move(*tokenizer));
  state->labels = std::move(config->labels);
  state->max_sequence = config->max_sequence;
  state->pad = state->tokenizer.token_id("[PAD]").value_or(state->tokenizer.token_id("<pad>").value_or(0));

  const int threads = static_cast<int>(std::min(kelp_platform::usable_cores(), 4u));
  auto session = Session::open(folder / "model.onnx", kOptimizationLevel, threads);
  if (!session) return kelp::make_unexpected(model_error("model.onnx", session.error()));
  state->session = std::move(*session);
  const auto& inputs = state->session->inputs();
  state->token_types = std::find(inputs.begin(), inputs.end(), "token_type_ids") != inputs.end();
  return std::shared_ptr<NerModel>(new NerModel(std::move(state)));
}

NerModel::NerModel(std::unique_ptr<State> state) : s_(std::move(state)) {}
NerModel::~NerModel() = default;

const std::vector<Label>& NerModel::labels() const { return s_->labels; }
std::size_t NerModel::max_sequence() const { return s_->max_sequence; }
std::int64_t NerModel::pad_id() const { return s_->pad; }
bool NerModel::takes_token_types() const { return s_->token_types; }

std::size_t NerModel::cached() const {
  std::lock_guard lock(s_->cache_mu.mu);
  return s_->cache.size();
}

CacheKey NerModel::cache_key(std::string_view piece) {
  CacheKey key;
  unsigned int len = 0;
  EVP_Digest(piece.data(), piece.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

void NerModel::push_chunk(std::string_view text, std::size_t start, std::size_t end, std::vector<Chunk>& chunks) const {
  const std::string_view piece = text.substr(start, end - start);
  if (!has_letter(piece)) return;
  Chunk c;
  c.start = start;
  s_->tokenizer.encode(piece, true, c.encoding);
  std::size_t first_len = 0;
  (void)uni::decode_at(piece, 0, &first_len);
  if (c.encoding.size() > s_->max_sequence && first_len < piece.size()) {
    const std::size_t h = split_point(piece, piece.size() / 2 + piece.size() / 4);
    push_chunk(text, start, start + h, chunks);
    push_chunk(text, start + h, end, chunks);
    return;
  }
  // A stretch can have a letter and still no token (every character dropped by the normaliser):
  // it cannot hold a name.
  if (c.encoding.size() > 0) chunks.push_back(std::move(c));
}

kelp::expected<std::vector<Entity>, RecognizerError> NerModel::recognize(std::string_view text) const {
  struct Piece {
    std::size_t start, end;
    CacheKey key;
    EntityList list;
  };
  std::vector<Piece> pieces;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t nl = text.find('\n', line);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t p = line;
    while (p < line_end) {
      std::size_t cut = line_end - p;
      if (cut > kPieceBytes) cut = split_point(text.substr(p, line_end - p), kPieceBytes);
      const std::string_view stretch = text.substr(p, cut);
      if (has_letter(stretch)) pieces.push_back(Piece{p, p + cut, cache_key(stretch), nullptr});
      p += cut;
    }
    line = line_end;
  }
  if (pieces.empty()) return std::vector<Entity>{};

  {
    PoisonGuard lock(s_->cache_mu);
    if (lock.poisoned()) return kelp::make_unexpected(RecognizerError{"cache lock poisoned"});
    for (Piece& p : pieces) {
      if (const EntityList* hit = s_->cache.get(p.key)) p.list = *hit;
    }
  }

  // Chunks of the pieces the cache did not have, run shortest first.
  // A piece met twice in one text runs once; `same[i]` is the first piece with i's bytes.
  std::vector<Chunk> chunks;
  std::vector<std::size_t> owner;
  std::vector<std::size_t> same(pieces.size());
  std::unordered_map<CacheKey, std::size_t, KeyHash> first;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    same[i] = i;
    if (pieces[i].list) continue;
    auto [it, fresh_key] = first.emplace(pieces[i].key, i);
    if (!fresh_key) {
      same[i] = it->second;
      continue;
    }
    push_chunk(text, pieces[i].start, pieces[i].end, chunks);
    owner.resize(chunks.size(), i);
  }
  std::vector<std::vector<Entity>> fresh(pieces.size());
  if (!chunks.empty()) {
    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return chunks[a].encoding.size() < chunks[b].encoding.size(); });
    std::vector<std::size_t> counts(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) counts[i] = chunks[order[i]].encoding.size();

    const std::size_t n_labels = s_->labels.size();
    std::vector<std::int64_t> ids, mask, types;
    std::size_t next = 0;
    for (std::size_t rows : plan_batches(counts)) {
      std::size_t longest = 0;
      for (std::size_t r = 0; r < rows; ++r) longest = std::max(longest, counts[next + r]);
      const std::size_t seq = std::min(s_->max_sequence, longest);
      ids.assign(rows * seq, s_->pad);
      mask.assign(rows * seq, 0);
      for (std::size_t r = 0; r < rows; ++r) {
        const Encoding& e = chunks[order[next + r]].encoding;
        const std::size_t n = std::min(seq, e.size());
        std::copy_n(e.ids.begin(), n, ids.begin() + static_cast<std::ptrdiff_t>(r * seq));
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * seq), n, 1);
      }
      std::vector<Input> inputs{{"input_ids", ids.data(), rows, seq}, {"attention_mask", mask.data(), rows, seq}};
      if (s_->token_types) {
        types.assign(rows * seq, 0);
        inputs.push_back({"token_type_ids", types.data(), rows, seq});
      }
      {
        PoisonGuard lock(s_->session_mu);
        if (lock.poisoned()) return kelp::make_unexpected(RecognizerError{"model lock poisoned"});
        auto out = s_->session->run(inputs);
        runs_.fetch_add(1, std::memory_order_relaxed);
        if (!out) return kelp::make_unexpected(RecognizerError{out.error()});
        const auto& shape = out->shape();
        if (shape.empty()) return kelp::make_unexpected(RecognizerError{"model output has no dimensions"});
        if (shape.size() != 3 || shape[2] != static_cast<std::int64_t>(n_labels) ||
            out->size() < rows * seq * n_labels) {
          std::string dims = "[";
          for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
          dims += "]";
          return kelp::make_unexpected(RecognizerError{"model output shape " + dims + " does not match " +
                                                       std::to_string(n_labels) + " labels"});
        }
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t c = order[next + r];
          const Piece& piece = pieces[owner[c]];
          std::span<const float> row(out->data() + r * seq * n_labels, seq * n_labels);
          for (Entity& e : decode(chunks[c], row, seq, s_->labels)) {
            const std::size_t shift = chunks[c].start - piece.start;
            e.start += shift;
            e.end += shift;
            fresh[owner[c]].push_back(std::move(e));
          }
        }
      }
      next += rows;
    }
  }
  {
    PoisonGuard lock(s_->cache_mu);
    if (lock.poisoned()) return kelp::make_unexpected(RecognizerError{"cache lock poisoned"});
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].list) continue;
      if (same[i] != i) {
        pieces[i].list = pieces[same[i]].list;
        continue;
      }
      pieces[i].list = std::make_shared<const std::vector<Entity>>(std::move(fresh[i]));
      s_->cache.put(pieces[i].key, pieces[i].list);
    }
  }

  std::vector<Entity> result;
  for (const Piece& p : pieces) {
    for (const Entity& e : *p.list) {
      if (auto kept = plausible_name(e, text, p.start)) result.push_back(std::move(*kept));
    }
  }
  return result;
}

}  // namespace kelp_ner::model
