/*
 * Stamps finished records and passes them to one process-wide sink. A single mutex covers both the
 * slot and the sink call, while a record's texts have their own lock, taken briefly inside the
 * getters.
 */
#include "common/stats/proxy_record.h"

#include <chrono>
#include <utility>

namespace corvane::stats {
namespace {

// dbAccess: serialises every call of the sink, and guards the slot itself.
std::mutex& dbAccess() {
  static std::mutex mu;
  return mu;
}
// Callers must hold dbAccess() while they use the returned reference.
std::shared_ptr<DBService>& defaultDBService() {
  static std::shared_ptr<DBService> sink;
  return sink;
}

}  // namespace

std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ProxyRecord::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}
void ProxyRecord::SetTarget(std::string v) {
  std::lock_guard lock(mu_);
  target_ = std::move(v);
}
std::string ProxyRecord::Tag() const {
  std::lock_guard lock(mu_);
  return tag_;
}
void ProxyRecord::SetTag(std::string v) {
  std::lock_guard lock(mu_);
  tag_ = std::move(v);
}

void SetDefaultDBService(std::shared_ptr<DBService> sink) {
  std::lock_guard lock(dbAccess());
  defaultDBService() = std::move(sink);
}

std::shared_ptr<DBService> DefaultDBService() {
  std::lock_guard lock(dbAccess());
  return defaultDBService();
}

void InsertRecord(ProxyRecord& r) {
  // Stamped before the lock, so waiting for another record's sink call doesn't lengthen this flow.
  r.EndTime = NowUnixNano();
  std::lock_guard lock(dbAccess());
  // A raw pointer is enough, as the slot can't change while the lock is held. A sink that calls
  // InsertRecord again would deadlock.
  DBService* sink = defaultDBService().get();
  if (!sink) return;
  (void)sink->InsertProxyLog(r.Target(), r.Tag(), r.StartTime, r.EndTime, r.UploadBytes(), r.DownloadBytes(),
                             r.RecordType, r.DNSQueryType, r.DNSRequest, r.DNSResponse, r.DNSNumIPs);
}

}  // namespace corvane::stats
