#include "kestrove_core/export/document.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace kestrove_core::export_ {

namespace json = kestrove_shared::json;

namespace {

// Renders one payload at a time on a second thread, into a memory writer of its own, while
// the document's writer writes the entry before it: a payload's text depends only on its
// bytes and its depth, so it comes out exactly as if written in place. Parsing and
// re-serialising are most of a change log's writing, so two cores share it.
class PayloadRenderer {
 public:
  PayloadRenderer() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~PayloadRenderer() {
    thread_.request_stop();
    wake_.notify_all();
  }

  // Starts rendering `payload` as a value at `depth`; the renderer must be idle.
  void start(const Plaintext& payload, std::size_t depth) {
    {
      std::lock_guard lock(mutex_);
      job_ = &payload;
      depth_ = depth;
      done_ = false;
    }
    wake_.notify_all();
  }
  // The rendered text, valid until the next start. Whatever the thread threw (out of
  // memory) is thrown here, as if the caller had rendered the payload itself.
  std::string_view finish() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return done_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return writer_.fragment();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [this] { return job_ != nullptr; })) {
      const Plaintext* payload = std::exchange(job_, nullptr);
      lock.unlock();
      try {
        writer_.begin_fragment(depth_);
        write_payload(writer_, *payload);
      } catch (...) {
        failure_ = std::current_exception();
      }
      lock.lock();
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  const Plaintext* job_ = nullptr;
  std::size_t depth_ = 0;
  bool done_ = true;
  std::exception_ptr failure_;
  json::Writer writer_ = json::Writer::in_memory();
  // Last: it starts once everything above exists, and is joined before any of it goes.
  std::jthread thread_;
};

void write_change_log_entry(json::Writer& w, const ChangeLogEntry& e,
                            std::optional<std::string_view> rendered = std::nullopt) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("created_at");
  w.string(e.created_at);
  w.key("plaintext");
  if (rendered) {
    w.rendered_value(*rendered);
  } else {
    write_payload(w, e.plaintext);
  }
  w.end_object();
}

// The entries in order, every second payload rendered beside the one before it where a
// second thread can be had. Each payload's bytes are released once written.
void write_change_log_entries(json::Writer& w, std::vector<ChangeLogEntry>& entries) {
  std::optional<PayloadRenderer> renderer;
  if (entries.size() > 1) {
    try {
      renderer.emplace();
    } catch (const std::system_error&) {
      // No thread: everything is written in turn.
    }
  }
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    const bool pair = renderer && i + 1 < entries.size();
    // The payload sits in the entry's object, one level inside the array.
    if (pair) renderer->start(entries[i + 1].plaintext, w.depth() + 1);
    write_change_log_entry(w, entries[i]);
    entries[i].plaintext = Plaintext();
    if (i + 1 == entries.size()) break;
    if (pair) {
      write_change_log_entry(w, entries[i + 1], renderer->finish());
    } else {
      write_change_log_entry(w, entries[i + 1]);
    }
    entries[i + 1].plaintext = Plaintext();
  }
}

void write_dataset_families(json::Writer& w, const DatasetFamilies& families) {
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
      write_payload(w, d.plaintext);
      w.key("metadata");
      if (d.metadata) {
        write_metadata(w, *d.metadata);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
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

void ChangeLogDocument::write(json::Writer& w) {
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
    write_change_log_entry(w, *checkpoint_base);
    checkpoint_base->plaintext = Plaintext();
  } else {
    w.null();
  }
  w.key("crdt_change_log");
  w.begin_array();
  write_change_log_entries(w, crdt_change_log);
  w.end_array();
  w.key("dataset_families");
  write_dataset_families(w, dataset_families);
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
  write_dataset_families(w, dataset_families);
  w.end_object();
  return {};
}

}  // namespace kestrove_core::export_
