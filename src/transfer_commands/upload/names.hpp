#pragma once
// The transport names the upload commands use, declared once.
namespace pmf::transport {
struct RunningUpload;
struct UploadChannel;
}  // namespace pmf::transport
namespace pmf::transport::upload {
struct LeaseCell;
class SharedLeaseHolder;
}  // namespace pmf::transport::upload
namespace pmf::transport::download {}
