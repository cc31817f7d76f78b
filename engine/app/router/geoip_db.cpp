/*
 * Finds the country code of an address in a memory-mapped MaxMind database that is opened on
 * demand. Each lookup first goes through `Open`, which returns the published handle or opens the
 * file under a mutex, then puts the raw bytes into a socket address and asks the library. Absent
 * data gives an empty text, while library failures and bad lengths give errors.
 */
#include "engine/app/router/geoip_db.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>

#include "engine/common/platform/filesystem/asset.h"

namespace ondrix::app::router {

GeoIPDatabase::GeoIPDatabase(std::string path) : path_(std::move(path)) {}

// `MMDB_close` releases what the handle refers to, and `db_storage_` then frees the struct. No
// lookup may still be running.
GeoIPDatabase::~GeoIPDatabase() {
  if (MMDB_s* db = db_.load()) MMDB_close(db);
}

corvane::Result<MMDB_s*> GeoIPDatabase::Open() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the filled struct.
  if (MMDB_s* db = db_.load(std::memory_order_acquire)) return db;
  std::lock_guard lock(open_mu_);
  // Another thread may have finished the open while this one waited for the lock.
  if (MMDB_s* db = db_.load(std::memory_order_relaxed)) return db;
  const std::string path = path_.empty() ? common::platform::filesystem::GetAssetLocation("geo.mmdb") : path_;
  auto storage = std::make_unique<MMDB_s>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, storage.get());
  if (status != MMDB_SUCCESS) {
    std::string text = "open " + path + ": " + MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) text += std::string(" (") + std::strerror(errno) + ")";
    return corvane::Fail(std::move(text));
  }
  db_storage_ = std::move(storage);
  db_.store(db_storage_.get(), std::memory_order_release);
  return db_storage_.get();
}

corvane::Result<std::string> GeoIPDatabase::LookupCountry(std::span<const uint8_t> ip) {
  CORVANE_TRY(db, Open());
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    // The bytes are already in network order, so they are copied without swapping.
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return corvane::Fail("invalid IP length " + std::to_string(ip.size()));
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) return corvane::Fail(std::string("lookup: ") + MMDB_strerror(mmdb_error));
  if (!result.found_entry) return std::string();
  MMDB_entry_data_s data{};
  const int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return corvane::Fail(std::string("decode: ") + MMDB_strerror(status));
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
  // The library's string is not null-terminated, so its size must be passed.
  return std::string(data.utf8_string, data.data_size);
}

GeoIPDatabase& geoipDB() {
  static GeoIPDatabase db;
  return db;
}

}  // namespace ondrix::app::router
