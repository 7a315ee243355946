// Look-ahead of the AI queue consumer: decodes the photos of the next queued
// tasks on the blocking pool while the consumer embeds the current one, so
// that image decoding overlaps the vision encoder.
//
// Only the consumer's thread calls plan() and take(); the decodes run on the
// blocking pool and share nothing with the caller but this object's state,
// which they keep alive until they finish. Nothing here writes to the store,
// logs or emits: the consumer keeps every effect in queue order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/queue.h"
#include "base/error.h"
#include "base/result.h"
#include "media/image_input.h"

namespace kavo::ai {

// The decoded input of one task, or the decode's error.
using PreparedInput = Result<media::ImageInput, AppError>;

class InputLookahead {
  struct Entry;
  struct State;

 public:
  // Decodes one task's photo; nullopt when the task needs no decoding (its
  // file already has an embedding). Runs on a blocking-pool thread.
  using Prepare = std::function<std::optional<PreparedInput>(const AITask&)>;

  // A decode handed over by take(); get() waits for it to end.
  class Pending {
   public:
    Pending() = default;
    explicit operator bool() const { return static_cast<bool>(entry_); }
    // The decode's result (nullopt when the task needed none). Call once.
    std::optional<PreparedInput> get();

   private:
    friend class InputLookahead;
    Pending(std::shared_ptr<Entry> e, std::shared_ptr<State> s)
        : entry_(std::move(e)), state_(std::move(s)) {}
    std::shared_ptr<Entry> entry_;
    std::shared_ptr<State> state_;
  };

  // Holds at most `capacity` inputs, decoded or being decoded, with at most
  // `decoders` decodes running at once. A capacity of 0 turns it off.
  InputLookahead(std::size_t capacity, std::size_t decoders, Prepare prepare);
  // Drops every input; decodes still running end on their own.
  ~InputLookahead();
  InputLookahead(const InputLookahead&) = delete;
  InputLookahead& operator=(const InputLookahead&) = delete;

  // `upcoming` are the tasks the consumer takes next, in that order. Inputs
  // of tasks no longer among them, and of tasks whose generation is below
  // `generation` (abandoned by a folder removal), are dropped; the first
  // `capacity` current tasks get a decode, in queue order.
  void plan(const std::vector<AITask>& upcoming, std::uint64_t generation);

  // Hands over the decode of `task` (same file id, path and generation) when
  // one has started; an entry not started yet is dropped, and the caller
  // decodes the photo itself.
  Pending take(const AITask& task);

  // Drops every input held, as plan() with no upcoming task does; decodes
  // still running end on their own and free what they made.
  void clear();

  // Inputs held, decoded or being decoded.
  std::size_t held() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kavo::ai
