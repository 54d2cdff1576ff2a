/*
 * Builds a spawn request from model and size settings, leaving the ranks empty. Absent batch
 * limits get defaults first, then the training length is capped by the training batch, and the
 * inference length and batch by the KV cache. A training batch that shortens sequences produces a
 * warning event, not a failure.
 */
#include <algorithm>

#include "ostrelin_shared/constants/constants.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "shared_tracing/event.hpp"
#include "wire/text_format.hpp"

namespace ostrelin_shared::requests {

Spawn Spawn::new_without_ranks(std::string model_tag, std::optional<std::string> model_config,
                               std::optional<std::string> model_path, std::uint32_t tp,
                               std::uint32_t pp, std::uint32_t dp, std::string tokenizer,
                               bool tokenizer_pretrained, std::uint32_t kv_cache_len,
                               std::uint32_t max_seqlen, std::uint32_t num_adapters,
                               std::optional<std::uint32_t> max_tokens_in_inf_batch,
                               std::optional<std::uint32_t> max_tokens_in_train_batch,
                               bool is_trainable, std::optional<std::string> extra_params,
                               std::optional<std::string> api_key,
                               std::optional<SpeculativeDecodingConfig> spec_dec,
                               std::optional<std::string> endpoint) {
  // Read on every call, even when the caller brings its own limit.
  const std::uint32_t default_inf_batch = constants::default_max_tokens_in_inf_batch();
  // Only an absent limit falls back to max_seqlen, which makes the two equal and keeps the warning
  // below silent. An explicit 0 counts as a limit and brings max_seqlen_train down to 0.
  const std::uint32_t train_batch = max_tokens_in_train_batch.value_or(max_seqlen);
  if (train_batch < max_seqlen) {
    // Copied, not moved, because model_tag is still needed for the result.
    std::string message = model_tag;
    message.append(": max_seqlen_train will be limited by max_tokens_in_train_batch ");
    wire::append_uint(message, train_batch);
    message.push_back('<');
    wire::append_uint(message, max_seqlen);
    shared_tracing::event(shared_tracing::Level::warn, "ostrelin_shared::requests", message);
  }

  Spawn s;
  s.model_tag = std::move(model_tag);
  s.model_config = std::move(model_config);
  s.model_path = std::move(model_path);
  s.tp = tp;
  s.pp = pp;
  s.dp = dp;
  s.tokenizer = std::move(tokenizer);
  s.tokenizer_pretrained = tokenizer_pretrained;
  s.kv_cache_len = kv_cache_len;
  // With max_seqlen 8192 and a training batch of 4096 this gives 4096, and the warning text ends
  // in "4096<8192".
  s.max_seqlen_train = std::min(train_batch, max_seqlen);
  s.max_seqlen_inf = std::min(kv_cache_len, max_seqlen);
  s.num_adapters = num_adapters;
  // The cache caps the caller's value and the default alike: with kv_cache_len 4096, a requested
  // 10000 becomes 4096.
  s.max_tokens_in_inf_batch =
      std::min(kv_cache_len, max_tokens_in_inf_batch.value_or(default_inf_batch));
  s.max_tokens_in_train_batch = train_batch;
  s.is_bidirectional = false;
  s.is_trainable = is_trainable;
  s.spawn_lora = std::nullopt;
  s.override_with_scalar_head = false;
  s.api_key = std::move(api_key);
  s.ranks = std::nullopt;
  s.vocab_size = 0;
  s.extra_params = std::move(extra_params);
  s.spec_dec = std::move(spec_dec);
  s.endpoint = std::move(endpoint);
  s.eagle3_draft = false;
  return s;
}

}  // namespace ostrelin_shared::requests
