#pragma once
// The submission's sidecar files into the farm's storage: fresh keys per
// pipeline entry, one signing request (one retry without the optional
// manifest), plain PUTs, and the keys the render request names.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "api/client.hpp"
#include "submission/payload.hpp"

namespace pmf::command {
class CmdError;
}

namespace pmf::submission {

// 16 lower-case hex digits of 8 bytes from the system's random source; when
// it fails, a counter and a mix of the time and the process id.
std::string sidecar_nonce(const std::function<bool(std::span<std::uint8_t>)>& fill = {});

// nonce + "_" + user + "_" + stem + ending; the stem is "scene" without one.
std::string sidecar_key(const std::string& nonce, const std::string& user_name, const std::string& scene_file,
                        const std::string& ending);

// "uploads.sidecar-put-failed": "sidecar PUT {key}: {cause}", no URL in it.
command::CmdError sidecar_put_error(const std::string& key, const std::exception& transport_error);

// Throws CmdError. `nonce_fill` replaces the random source (tests).
SidecarKeys upload_sidecars(const api::ApiClient& api, const std::string& scene_file, const std::string& user_name,
                            const std::function<bool(std::span<std::uint8_t>)>& nonce_fill = {});

}  // namespace pmf::submission
