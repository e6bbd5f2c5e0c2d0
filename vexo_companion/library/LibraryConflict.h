// A library path that both devices changed in ways the three-way merge
// cannot combine, named with the fingerprints of the two versions so that
// the user's answer applies to that exact pair of contents only.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace vexo {

// Thrown by library::merge and carried up to the library status; also a
// plain value that the user's resolution is matched against. Immutable once
// made, so what() always describes the fields. Any thread.
class LibraryConflict : public std::exception {
 public:
  // `local` and `shared` are the versions' fingerprints ("stock:", "user:"
  // + SHA-256 hex), nullopt for a side that lacks the path.
  LibraryConflict(std::string path, std::optional<std::string> local,
                  std::optional<std::string> shared);

  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& local() const noexcept { return local_; }
  const std::optional<std::string>& shared() const noexcept { return shared_; }

  // "Both devices changed <path>." in the interface language of this call.
  std::string localizedDescription() const;

  // The same text, in the interface language the conflict was made in.
  const char* what() const noexcept override { return message_.c_str(); }

  // Paths equal by NFC (one file on disk), fingerprints byte for byte,
  // absent equal to absent. The text is not compared.
  friend bool operator==(const LibraryConflict& a, const LibraryConflict& b);

 private:
  std::string path_;
  std::optional<std::string> local_;
  std::optional<std::string> shared_;
  std::string message_;
};

}  // namespace vexo
