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

namespace pmf::upload_cmd {

namespace upload = transport::upload;
namespace download = transport::download;
using transport::LeaseCell;
using transport::SharedLeaseHolder;
using transport::RunningUpload;
using transport::UploadChannel;

}  // namespace pmf::upload_cmd
