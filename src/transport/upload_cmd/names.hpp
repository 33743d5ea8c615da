#pragma once
// The transport names the upload commands use, declared once.
namespace pmf::transport {
struct LeaseCell;
class SharedLeaseHolder;
struct RunningUpload;
struct UploadChannel;
namespace upload {}
namespace download {}
}  // namespace pmf::transport
