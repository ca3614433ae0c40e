#include "log/rotated_file_archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>
#include <system_error>

#include "platform/local_time.h"

namespace client_robot {
namespace {

std::string ZipErrorText(const std::filesystem::path& archive, zip_error_t* error) {
  return "zip " + archive.string() + ": " + zip_error_strerror(error);
}

std::string ZipErrorText(const std::filesystem::path& archive, zip_t* za) {
  return ZipErrorText(archive, zip_get_error(za));
}

// libzip takes names as UTF-8 text.
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A name in the archive's directory for writing it first. libzip writes through a
// temporary file of its own named after the archive plus seven characters, so an
// archive name near the file system's length limit is written under this short name and
// then moved.
std::filesystem::path ScratchName(const std::filesystem::path& archive) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  return archive.parent_path() /
         fmt::format(".archive-{:x}-{}.tmp", salt, counter.fetch_add(1, std::memory_order_relaxed));
}

struct DosDateTime {
  zip_uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
  zip_uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
};

// The entry's date and time as ZIP headers hold them, from client_robot's own local time
// (the one that names the archive) rather than libzip's, which on Windows is the C
// library's reading of TZ. A time outside the years 1980 to 2107 that the fields hold
// becomes the nearest one they do.
DosDateTime ToDosDateTime(std::time_t modified) {
  const std::tm local = platform::ToLocalTime(modified);
  if (local.tm_year < 1980 - 1900) return {0, 1 << 5 | 1};
  if (local.tm_year > 2107 - 1900) return {23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31};
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  return {
      static_cast<zip_uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | second / 2),
      static_cast<zip_uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                local.tm_mday),
  };
}

// Writes the archive of `file` at `path`, which must not exist; failures name `archive`.
platform::Failure WriteArchive(const std::filesystem::path& file,
                               const platform::FileStatus& status,
                               const std::filesystem::path& path,
                               const std::filesystem::path& archive) {
  int open_error = 0;
  zip_t* za = zip_open(Utf8(path).c_str(), ZIP_CREATE | ZIP_EXCL, &open_error);
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = ZipErrorText(archive, &error);
    zip_error_fini(&error);
    return text;
  }

  std::string failure;
  const DosDateTime modified = ToDosDateTime(status.modified);
  // -1: to the end of the file.
  zip_source_t* source = zip_source_file(za, Utf8(file).c_str(), 0, -1);
  const zip_int64_t index =
      source == nullptr ? -1
                        : zip_file_add(za, Utf8(file.filename()).c_str(), source, ZIP_FL_ENC_GUESS);
  if (source == nullptr) {
    failure = ZipErrorText(archive, za);
  } else if (index < 0) {
    failure = ZipErrorText(archive, za);
    zip_source_free(source);
  } else if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
                 0 ||
             zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), modified.time,
                                  modified.date, 0) != 0 ||
             zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                              ZIP_OPSYS_UNIX, status.mode << 16) != 0) {
    failure = ZipErrorText(archive, za);
  }

  if (!failure.empty()) {
    zip_discard(za);
    return failure;
  }
  if (zip_close(za) != 0) {
    failure = ZipErrorText(archive, za);
    zip_discard(za);
    return failure;
  }
  return std::nullopt;
}

}  // namespace

platform::Failure ArchiveFile(const std::filesystem::path& file,
                              const std::filesystem::path& archive) {
  const std::optional<platform::FileStatus> status = platform::StatFile(file);
  if (!status) return "zip " + archive.string() + ": cannot read " + file.string();

  const std::filesystem::path scratch = ScratchName(archive);
  platform::Failure failure = WriteArchive(file, *status, scratch, archive);
  if (!failure) {
    std::string move_failure;
    switch (platform::MoveWithoutReplacing(scratch, archive, &move_failure)) {
      case platform::MoveOutcome::kMoved: return std::nullopt;
      case platform::MoveOutcome::kTargetExists:
        failure = "zip " + archive.string() + ": file exists";
        break;
      case platform::MoveOutcome::kFailed:
        failure = "zip " + archive.string() + ": " + move_failure;
        break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(scratch, ignored);
  return failure;
}

}  // namespace client_robot
