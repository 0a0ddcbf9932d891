#pragma once
// Files that only the current user may read, replaced in one step so that a
// crash or a full disk never leaves a half-written file behind.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvolin::platform {

// Restricts an existing folder to its owner (0700 on Linux). Throws
// std::filesystem::filesystem_error on failure.
void make_private_dir(const std::filesystem::path& dir);

// Replaces the file at `path` by one holding `content`: a temporary file in
// the same folder (owner-only), flushed to disk, then renamed over the old
// one. On failure the old file (or its absence) is left as it was, the
// temporary file is removed, and std::system_error is thrown.
void replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// Creates `path` holding `content` (owner-only) when no file exists there,
// again never leaving a partial file. Returns false, writing nothing, when
// the file already exists. Throws std::system_error on other failures.
bool create_file_exclusively(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files that replacements of `path` left behind when
// the process was killed mid-write: files beside it named like its temporary
// files and last written at least `min_age` ago (a younger one may belong to
// a save in progress). Returns how many were removed; failures are skipped.
std::size_t remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds min_age);

// Whole content of a file; throws std::system_error when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace tarvolin::platform
