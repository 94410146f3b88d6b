#pragma once
// One usage event, wherever its agent copied it. Agents copy whole sessions when a user forks,
// branches, undoes or resumes a session in a newer file format, and when they checkpoint one;
// a copy keeps what the event is (the agent's own id of it where the agent keeps one, its
// time, model, counts and cost) and changes only where it sits (file, session, folder, at
// times the message id). So a reader tells its events apart by what a copy keeps, across all
// the sessions of its run: an `EventKey` has no member for a place, and `RunEvents` is one
// table for the whole run.
//
// Per file (on a worker): build each event's key and keep it in the file's SeenKeys
// (file_usage.h's KeyedItems does both, and drops an event repeated within the file). Then,
// on the reader's thread and in file order, `events.first(file.keys, item.key)` keeps the
// first meeting of each event of the run, without hashing its key again. Where an item has
// more than one key (it is one with another when either matches), `events.join(file.keys)`
// takes all of the file's keys at once and says which were new.
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "reader/counts.h"
#include "reader/file_usage.h"
#include "reader/seen.h"

namespace qm::reader {

// The bytes of an event's identity. Each member is written after a tag of its own, so that a
// key that leaves one out never reads as a key that has it.
class EventKey {
 public:
  // The agent's own id of the event (a message or entry id), where copies keep it.
  EventKey& id(std::string_view own_id) { return tag(Tag::Id).text_(own_id); }
  EventKey& time(std::int64_t ms) { return tag(Tag::Time).number_(static_cast<std::uint64_t>(ms)); }
  // The time as the agent wrote it, where it says more than the milliseconds do.
  EventKey& time_text(std::string_view text) { return tag(Tag::TimeText).text_(text); }
  // The model (and its provider or other qualifier, each given on its own).
  EventKey& model(std::string_view name) { return tag(Tag::Model).text_(name); }
  EventKey& counts(const Counts& c) {
    tag(Tag::Counts);
    bytes_.counts(c);
    return *this;
  }
  // A cost the agent recorded, or one the reader computed from what the copy keeps; by its
  // bits, so two costs are one when their shortest texts are.
  EventKey& cost(std::optional<double> dollars) {
    tag(Tag::Cost);
    return dollars ? number_(1).number_(std::bit_cast<std::uint64_t>(*dollars)) : number_(0);
  }
  // Anything more that a copy keeps and two events may differ in (a second time, a count of
  // the agent's own).
  EventKey& number(std::uint64_t n) { return tag(Tag::Number).number_(n); }
  EventKey& text(std::string_view t) { return tag(Tag::Text).text_(t); }

  std::string_view view() const { return bytes_.view(); }
  void clear() { bytes_.clear(); }

 private:
  enum class Tag : std::uint8_t { Id = 1, Time, TimeText, Model, Counts, Cost, Number, Text };
  EventKey& tag(Tag t) { return number_(static_cast<std::uint64_t>(t)); }
  EventKey& number_(std::uint64_t n) {
    bytes_.number(n);
    return *this;
  }
  EventKey& text_(std::string_view t) {
    bytes_.text(t);
    return *this;
  }
  KeyBytes bytes_;
};

// The events of one reader's run: the first meeting of each counts, in whichever file,
// session or store it is met.
class RunEvents {
 public:
  bool first(const EventKey& key) { return seen_.first(key.view()); }
  // An event whose key a file's table holds (made on a worker thread): its hash is reused.
  bool first(const SeenKeys& file_keys, std::size_t number) { return seen_.meet_from(file_keys, number).first; }
  // An event whose key was made on a worker and kept apart, as its bytes (EventKey::view)
  // and hash(key): it is not hashed again.
  bool first(std::string_view key_bytes, std::uint64_t hash) { return seen_.first(key_bytes, hash); }
  static std::uint64_t hash(const EventKey& key) { return SeenKeys::hash(key.view()); }
  // Every key of a file's table, in the order the file met them, those of items it passed
  // over included: for each key's number, whether the run meets it here first.
  std::vector<char> join(const SeenKeys& file_keys) {
    constexpr std::size_t kAhead = 8;  // lookups asked for ahead, so that they overlap
    std::vector<char> fresh(file_keys.size());
    for (std::size_t n = 0; n < fresh.size(); ++n) {
      if (n + kAhead < fresh.size()) prefetch(file_keys.hash_of(n + kAhead));
      fresh[n] = first(file_keys, n);
    }
    return fresh;
  }
  // The same for a file's table that is let go: the first one joined becomes the run's, not
  // copied (each of its keys is new).
  std::vector<char> join(SeenKeys&& file_keys) {
    const std::size_t size = file_keys.size();
    if (!adopt(std::move(file_keys))) return join(file_keys);
    return std::vector<char>(size, 1);
  }
  // Takes a file's table whole as the run's while the run has met no event: every key of it
  // is a first meeting, numbered as the file numbered it. A run of one large file keeps its
  // keys once instead of twice. False, and the table left alone, once the run has met events.
  bool adopt(SeenKeys&& file_keys) {
    if (seen_.size() != 0) return false;
    seen_ = std::move(file_keys);
    return true;
  }
  // Whether such an event was met, without keeping it: for the last file of a run, whose
  // events no later file can meet again.
  bool met(const SeenKeys& file_keys, std::size_t number) const { return seen_.has_from(file_keys, number); }
  // Asks for the memory that first() of a key with this hash will read (SeenKeys::prefetch).
  void prefetch(std::uint64_t hash) const { seen_.prefetch(hash); }

  void reserve(std::size_t more) { seen_.reserve(more); }
  // The number of events met, and going back to the first `size` (a store read again).
  std::size_t size() const { return seen_.size(); }
  void truncate(std::size_t size) { seen_.truncate(size); }

 private:
  SeenKeys seen_;
};

}  // namespace qm::reader
