#pragma once
// The upload calls that only the upload engine makes: the multipart
// complete, the plain project completion and the lease heartbeat.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"

namespace pmf::api {

struct CompletePartRef {
  std::uint32_t part_number = 0;
  std::string etag;  // exactly as object storage answered it, quotes included
};

enum class MpuCompleteAnswer {
  completed,
  // 409 "conditional-conflict" or 412: the farm kept another writer's object.
  conditional_rejection,
};

// POST /uploads/mpu/complete with the full-object CRC. 400 throws
// "aws.bad-digest"; any other refusal throws map_http_error's CmdError.
MpuCompleteAnswer mpu_complete(const ApiClient& client, const std::string& upload_id, const std::string& key,
                               const std::vector<CompletePartRef>& parts, const std::string& crc32_text,
                               std::uint64_t object_size);

struct PlainCompleteResp {
  bool synced = false;
  std::vector<std::string> missing;
};
// POST /uploads/complete. 2xx: synced (body unread); 409: not synced with
// the missing keys; else map_http_error's CmdError.
PlainCompleteResp complete_upload_plain(const ApiClient& client, const std::string& prefix_with_slash,
                                        const std::vector<std::string>& expected_keys,
                                        const std::optional<std::string>& lease_token);

}  // namespace pmf::api
