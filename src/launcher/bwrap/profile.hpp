// The fixed path tables of the platform's sandbox profile (what every app may
// read, the network files, the GPU nodes, where loaders and C libraries live)
// and the fixed mount points inside the sandbox.
#pragma once

#include <array>
#include <string_view>

namespace vesk::bwrap {

// Host paths every app may read, each bound at the same path, in this order.
inline constexpr std::array<std::string_view, 27> SYSTEM_READ_PROFILE = {"/usr/lib",
                                                                         "/usr/lib64",
                                                                         "/lib",
                                                                         "/lib64",
                                                                         "/usr/lib/locale",
                                                                         "/etc/ld.so.cache",
                                                                         "/etc/ld.so.conf",
                                                                         "/etc/ld.so.conf.d",
                                                                         "/usr/share/fonts",
                                                                         "/usr/share/fontconfig",
                                                                         "/etc/fonts",
                                                                         "/usr/share/X11/xkb",
                                                                         "/usr/share/X11/locale",
                                                                         "/usr/share/vulkan",
                                                                         "/usr/share/glvnd",
                                                                         "/usr/share/drirc.d",
                                                                         "/usr/share/libdrm",
                                                                         "/usr/share/nvidia",
                                                                         "/etc/vulkan",
                                                                         "/sys",
                                                                         "/etc/machine-id",
                                                                         "/etc/os-release",
                                                                         "/usr/share/zoneinfo",
                                                                         "/etc/localtime",
                                                                         "/etc/pki",
                                                                         "/etc/ssl",
                                                                         "/etc/crypto-policies"};

// Only for an app that shares the host network.
inline constexpr std::array<std::string_view, 2> NETWORK_FILES = {"/etc/resolv.conf", "/etc/hosts"};

// Seven entries: the DRM directory /dev/dri, then NVIDIA device nodes and the /dev/nvidia-caps
// directory, which a host without the NVIDIA driver lacks.
inline constexpr std::array<std::string_view, 7> GPU_DEVICE_NODES = {
    "/dev/dri",        "/dev/nvidia0",          "/dev/nvidiactl",  "/dev/nvidia-modeset",
    "/dev/nvidia-uvm", "/dev/nvidia-uvm-tools", "/dev/nvidia-caps"};

// Where a dynamic loader or a core C library is looked for.
inline constexpr std::array<std::string_view, 37> LOADER_PATHS = {"/lib64/ld-linux-x86-64.so.2",
                                                                  "/lib/ld-linux-x86-64.so.2",
                                                                  "/lib/ld-linux.so.2",
                                                                  "/usr/lib64/ld-linux-x86-64.so.2",
                                                                  "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                                                                  "/lib/ld-linux-aarch64.so.1",
                                                                  "/lib64/ld-linux-aarch64.so.1",
                                                                  "/usr/lib64/ld-linux-aarch64.so.1",
                                                                  "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
                                                                  "/lib64/libc.so.6",
                                                                  "/lib64/libgcc_s.so.1",
                                                                  "/lib64/libm.so.6",
                                                                  "/lib64/libdl.so.2",
                                                                  "/lib64/libpthread.so.0",
                                                                  "/lib64/librt.so.1",
                                                                  "/lib64/libutil.so.1",
                                                                  "/usr/lib64/libc.so.6",
                                                                  "/usr/lib64/libgcc_s.so.1",
                                                                  "/usr/lib64/libm.so.6",
                                                                  "/usr/lib64/libdl.so.2",
                                                                  "/usr/lib64/libpthread.so.0",
                                                                  "/usr/lib64/librt.so.1",
                                                                  "/usr/lib64/libutil.so.1",
                                                                  "/lib/x86_64-linux-gnu/libc.so.6",
                                                                  "/lib/x86_64-linux-gnu/libgcc_s.so.1",
                                                                  "/lib/x86_64-linux-gnu/libm.so.6",
                                                                  "/lib/x86_64-linux-gnu/libdl.so.2",
                                                                  "/lib/x86_64-linux-gnu/libpthread.so.0",
                                                                  "/lib/x86_64-linux-gnu/librt.so.1",
                                                                  "/lib/x86_64-linux-gnu/libutil.so.1",
                                                                  "/lib/aarch64-linux-gnu/libc.so.6",
                                                                  "/lib/aarch64-linux-gnu/libgcc_s.so.1",
                                                                  "/lib/aarch64-linux-gnu/libm.so.6",
                                                                  "/lib/aarch64-linux-gnu/libdl.so.2",
                                                                  "/lib/aarch64-linux-gnu/libpthread.so.0",
                                                                  "/lib/aarch64-linux-gnu/librt.so.1",
                                                                  "/lib/aarch64-linux-gnu/libutil.so.1"};

// The host loader and C library files bound when a package has no runtime
// bundle (the host-library fallback), in bind order.
inline constexpr std::array<std::string_view, 12> MINIMAL_HOST_LIBS = {
    "/lib64/ld-linux-x86-64.so.2",
    "/lib/ld-linux-x86-64.so.2",
    "/lib/ld-linux.so.2",
    "/usr/lib64/ld-linux-x86-64.so.2",
    "/lib64/libc.so.6",
    "/lib64/libgcc_s.so.1",
    "/lib64/libm.so.6",
    "/lib64/libdl.so.2",
    "/lib64/libpthread.so.0",
    "/lib64/librt.so.1",
    "/lib64/libutil.so.1",
    "/etc/ld.so.cache",
};

inline constexpr std::string_view PAYLOAD_MOUNT_ROOT = "/var/vesk-apps";
// Same path as the default DoctorInputs::runtime_bundle_dir, whose check wants it present on the
// host as a directory; it lies under /usr/lib, one of the trees in SYSTEM_READ_PROFILE.
inline constexpr std::string_view RUNTIME_MOUNT_ROOT = "/usr/lib/vesk-runtime";
inline constexpr std::string_view EXECUTOR_MOUNT = "/vesk-launcher";
// Colon-separated in the form of a PATH value, so /usr/local/bin is searched before /usr/bin and
// /bin.
inline constexpr std::string_view SANDBOX_PATH = "/usr/local/bin:/usr/bin:/bin";
inline constexpr std::string_view IDENTITY_PROJECTION_MOUNT = "/run/vesk/identity-projection";
inline constexpr std::string_view GATE_SOCKET_IN_SANDBOX = "/run/vesk/net/gate.sock";
inline constexpr int GATE_RELAY_PORT = 9050;

}  // namespace vesk::bwrap
