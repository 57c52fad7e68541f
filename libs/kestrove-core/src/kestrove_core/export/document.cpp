#include "kestrove_core/export/document.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

namespace kestrove_core::export_ {

namespace json = kestrove_shared::json;

namespace {

// How the payloads of a document reach its writer: written in place, or rendered ahead.
class Payloads {
 public:
  virtual ~Payloads() = default;
  virtual void payload(json::Writer& w, const Plaintext& plaintext) { write_payload(w, plaintext); }
  virtual void metadata(json::Writer& w, const Plaintext& bytes) { write_metadata(w, bytes); }
};

void write_change_log_entry(json::Writer& w, const ChangeLogEntry& e, Payloads& payloads) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("created_at");
  w.string(e.created_at);
  w.key("plaintext");
  payloads.payload(w, e.plaintext);
  w.end_object();
}

void write_dataset_families(json::Writer& w, const DatasetFamilies& families, Payloads& payloads) {
  w.begin_object();
  for (const auto& [name, entries] : families) {
    w.key(name);
    w.begin_array();
    for (const DatasetEntry& d : entries) {
      w.begin_object();
      w.key("id");
      w.string(d.id);
      w.key("data_type");
      w.string(d.data_type);
      w.key("key");
      w.string(d.key);
      w.key("created_at");
      w.string(d.created_at);
      w.key("updated_at");
      w.string(d.updated_at);
      w.key("plaintext");
      payloads.payload(w, d.plaintext);
      w.key("metadata");
      if (d.metadata) {
        payloads.metadata(w, *d.metadata);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Renders payloads on a worker thread, in the order the document writes them, while the
// writer's thread writes the finished ones: the two cores share the work of re-serialising
// every record. The rendered text waiting to be written is bounded; the worker waits when
// it is reached. Each job names the nesting level it was rendered for; a payload asked for
// anywhere else, or one the worker could not render, is written in place, so the output
// never depends on the worker.
class AheadPayloads final : public Payloads {
 public:
  struct Job {
    const Plaintext* bytes;
    bool metadata;
    std::size_t level;
  };

  explicit AheadPayloads(std::vector<Job> jobs) : jobs_(std::move(jobs)) {
    if (!jobs_.empty()) worker_ = std::thread([this] { run(); });
  }
  ~AheadPayloads() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_one();
    if (worker_.joinable()) worker_.join();
  }
  AheadPayloads(const AheadPayloads&) = delete;
  AheadPayloads& operator=(const AheadPayloads&) = delete;

  void payload(json::Writer& w, const Plaintext& plaintext) override {
    write_next(w, plaintext, false);
  }
  void metadata(json::Writer& w, const Plaintext& bytes) override { write_next(w, bytes, true); }

 private:
  // Enough to keep the writer busy while the worker works ahead, small beside the records.
  static constexpr std::size_t MAX_AHEAD_BYTES = std::size_t{8} << 20;

  void run() noexcept {
    try {
      json::Writer renderer{json::Writer::InMemory{}};
      for (const Job& job : jobs_) {
        {
          std::unique_lock lock(mutex_);
          room_.wait(lock, [this] { return stopping_ || ahead_bytes_ < MAX_AHEAD_BYTES; });
          if (stopping_) return;
        }
        std::string text;
        text.reserve(job.bytes->size() + job.bytes->size() / 2 + 64);
        renderer.begin_fragment(job.level, text);
        if (job.metadata) {
          write_metadata(renderer, *job.bytes);
        } else {
          write_payload(renderer, *job.bytes);
        }
        renderer.end_fragment();
        {
          std::lock_guard lock(mutex_);
          ahead_bytes_ += text.size();
          rendered_.push_back(std::move(text));
        }
        ready_.notify_one();
      }
    } catch (...) {
      // Out of memory: the writer's thread renders the rest itself.
      std::lock_guard lock(mutex_);
      failed_ = true;
      ready_.notify_one();
    }
  }

  void write_next(json::Writer& w, const Plaintext& bytes, bool metadata) {
    const bool expected = next_ < jobs_.size() && jobs_[next_].bytes == &bytes &&
                          jobs_[next_].metadata == metadata && jobs_[next_].level == w.level();
    if (!expected) {
      // Not the payload rendered next: every later rendering is out of step too.
      discard_rest();
      return metadata ? write_metadata(w, bytes) : write_payload(w, bytes);
    }
    ++next_;
    std::string text;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !rendered_.empty() || failed_; });
      if (rendered_.empty()) {
        lock.unlock();
        return metadata ? write_metadata(w, bytes) : write_payload(w, bytes);
      }
      text = std::move(rendered_.front());
      rendered_.pop_front();
      ahead_bytes_ -= text.size();
    }
    room_.notify_one();
    w.fragment(text);
  }

  void discard_rest() {
    next_ = jobs_.size();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_one();
  }

  const std::vector<Job> jobs_;
  std::size_t next_ = 0;  // the writer's thread only
  std::mutex mutex_;
  std::condition_variable ready_;  // a rendering arrived, or the worker gave up
  std::condition_variable room_;   // the writer took one, or the worker is to stop
  std::deque<std::string> rendered_;
  std::size_t ahead_bytes_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread worker_;  // last: started once everything it uses exists
};

// Every payload of a change-log document in the order it is written, with its nesting level.
std::vector<AheadPayloads::Job> change_log_jobs(const ChangeLogDocument& doc) {
  std::vector<AheadPayloads::Job> jobs;
  // The document object, the entry (and the array holding changes; the family object and
  // its array holding datasets).
  if (doc.checkpoint_base) jobs.push_back({&doc.checkpoint_base->plaintext, false, 2});
  for (const auto& e : doc.crdt_change_log) jobs.push_back({&e.plaintext, false, 3});
  for (const auto& [name, entries] : doc.dataset_families) {
    for (const DatasetEntry& d : entries) {
      jobs.push_back({&d.plaintext, false, 4});
      if (d.metadata) jobs.push_back({&*d.metadata, true, 4});
    }
  }
  return jobs;
}

}  // namespace

std::string dataset_family_name(const std::string& data_type) {
  static const std::map<std::string, std::string, std::less<>> PLURAL = {
      {"label", "labels"},
      {"thread", "threads"},
      {"message", "messages"},
      {"channel", "channels"},
      {"connection", "connections"},
      {"message_group", "message_groups"},
      {"message_group_member", "message_group_members"}};
  auto it = PLURAL.find(data_type);
  return it == PLURAL.end() ? data_type : it->second;
}

void write_payload(json::Writer& w, const Plaintext& plaintext) {
  if (w.json_text(plaintext.text(), plaintext.padded_size())) return;
  w.begin_object();
  w.key("encoding");
  w.string("base64");
  w.key("data");
  w.base64_string(plaintext.data());
  w.end_object();
}

void write_metadata(json::Writer& w, const Plaintext& bytes) {
  if (w.json_text(bytes.text(), bytes.padded_size())) return;
  w.begin_object();
  w.key("data");
  w.base64_string(bytes.data());
  w.key("encoding");
  w.string("base64");
  w.end_object();
}

void ChangeLogDocument::write(json::Writer& w) const {
  AheadPayloads payloads(change_log_jobs(*this));
  w.begin_object();
  w.key("schema_version");
  w.integer(2);
  w.key("export_id");
  w.string(export_id);
  w.key("account_id");
  w.string(account_id);
  w.key("mode");
  w.string("raw_crdt_change_log");
  w.key("warning");
  w.string("Diagnostic change history only; this is not reconstructed current entity state.");
  w.key("checkpoint_base");
  if (checkpoint_base) {
    write_change_log_entry(w, *checkpoint_base, payloads);
  } else {
    w.null();
  }
  w.key("crdt_change_log");
  w.begin_array();
  for (const auto& e : crdt_change_log) write_change_log_entry(w, e, payloads);
  w.end_array();
  w.key("dataset_families");
  write_dataset_families(w, dataset_families, payloads);
  w.end_object();
}

ReconstructionSummary make_reconstruction_summary(bool has_checkpoint, std::uint64_t schema_version,
                                                  std::uint64_t changesets) {
  ReconstructionSummary s;
  s.changesets_applied = changesets;
  s.archive_self_verifies_history_completeness = schema_version == 2;
  if (has_checkpoint) {
    s.source = "verified checkpoint plus exact signed relay tail";
    s.completeness_basis =
        "repeatable-read checkpoint coverage plus contiguous relay sequence through signed head";
  } else {
    s.source = "signed retained changeset log";
    s.completeness_basis =
        schema_version == 2
            ? "contiguous signed relay history from sequence one through signed head"
            : "legacy retained history from before checkpoint-covered pruning";
  }
  return s;
}

std::expected<void, ExportError> ReconstructedDocument::write(json::Writer& w) const {
  w.begin_object();
  w.key("schema_version");
  w.integer(2);
  w.key("export_id");
  w.string(export_id);
  w.key("account_id");
  w.string(account_id);
  w.key("reconstruction");
  w.begin_object();
  w.key("mode");
  w.string("fresh_crr_database");
  w.key("changesets_applied");
  w.unsigned_integer(reconstruction.changesets_applied);
  w.key("source");
  w.string(reconstruction.source);
  w.key("completeness_basis");
  w.string(reconstruction.completeness_basis);
  w.key("archive_self_verifies_history_completeness");
  w.boolean(reconstruction.archive_self_verifies_history_completeness);
  w.end_object();
  w.key("entity_families");
  if (auto r = entity_families(w); !r) return r;
  w.key("dataset_families");
  Payloads in_place;
  write_dataset_families(w, dataset_families, in_place);
  w.end_object();
  return {};
}

}  // namespace kestrove_core::export_
