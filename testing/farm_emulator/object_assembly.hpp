#pragma once
// Joining the parts of a multipart upload into the stored object: the bytes
// are copied file to file in the kernel, the whole-object CRC-32 is folded
// from the CRCs taken when each part arrived, and the ETag is S3's
// MD5-of-part-MD5s "-N" form.
#include <cstdint>
#include <string>
#include <vector>

#include "farm.hpp"

namespace farm_emu {

struct AssembledObject {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::string crc32_text;
  std::string etag;  // quoted
};

struct PartOnDisk {
  std::string path;
  MpuPart part;
};

// Size, CRC and ETag of the object the parts make, without reading them.
// Throws std::runtime_error for a part without its CRC.
AssembledObject fold_parts(const std::vector<PartOnDisk>& parts);
// Writes the object file. Throws std::runtime_error when a part file cannot
// be read or the object cannot be written.
void join_part_files(const std::vector<PartOnDisk>& parts, const std::string& object_path);

}  // namespace farm_emu
