// The response body of the per-user filesystem service to an admit request.
#include "fuzz/fuzz_support.hpp"
#include "launcher/services/share_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::services;
  auto response = decode_admit_response(vesk::fuzz::as_text(data, size));
  if (!response) return 0;
  if (response->kind == AdmitResponse::Kind::Refused) (void)refusal_name(response->refusal);
  return 0;
}
