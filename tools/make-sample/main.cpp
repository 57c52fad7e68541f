// kestrove-make-sample DIR: writes a sample export archive into DIR together with the
// secrets that open it (recovery-code.txt, passphrase.txt) and the public key that
// signed it (public-key.txt), for trying the decryptor end to end.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "export_builder.hpp"

namespace fs = std::filesystem;
using kestrove_core::testing::ExportBuilder;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrove-make-sample DIR\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);

  const std::string recovery_code = "K7QD-9XWM-3HTB-E5RA-VN2C-8PJF";
  const std::string passphrase = "correct horse battery staple";

  // Seeded, so the sample and what it decrypts to are the same on every machine.
  ExportBuilder b(20261201);
  b.export_id = "sample-export-2026-12";
  b.account_id = "acct-7f3a9c";
  auto history = kestrove_core::testing::sample_changesets();
  // The first upload is covered by a checkpoint; the rest is the relay tail after it.
  b.set_checkpoint("checkpoint-1", history.front(), 3);
  for (std::size_t i = 1; i < history.size(); ++i)
    b.add_changeset("changeset-" + std::to_string(i), history[i]);
  b.add_dataset("ds-label-1", "label", "inbox",
                R"({"name": "Inbox", "color": "#007AFF", "unread": 3})",
                R"({"source": "imap", "synced": true})");
  b.add_dataset("ds-thread-1", "thread", "thr-42",
                R"({"subject": "Quarterly report", "messages": 2})");
  b.add_dataset(
      "ds-message-1", "message", "msg-1",
      R"({"from": "Chlo\u00e9 Martin <chloe@example.com>", "subject": "Figures", "size": 1.5e3})",
      "not json metadata");
  b.add_dataset("ds-blob-1", "attachment", "att-1", std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
  b.add_recovery_wrap(recovery_code);
  b.add_passphrase_wrap(passphrase);
  b.add_passphrase_wrap("an older passphrase");

  auto built = b.build();
  if (!built) {
    std::fprintf(stderr, "kestrove-make-sample: %s\n", built.error().c_str());
    return 1;
  }
  if (auto r = kestrove_core::testing::write_zip(dir / "sample-export.zip", built->entries); !r) {
    std::fprintf(stderr, "kestrove-make-sample: %s\n", r.error().c_str());
    return 1;
  }
  std::ofstream(dir / "recovery-code.txt") << recovery_code << "\n";
  std::ofstream(dir / "passphrase.txt") << passphrase << "\n";
  std::ofstream(dir / "public-key.txt") << b.public_key_base64() << "\n";
  std::printf("Wrote %s\n", (dir / "sample-export.zip").c_str());
  return 0;
}
