// ML-DSA-44 through the liboqs C signature API, loaded at first use so that the wallet runs
// without it. The project's own module exports the same five functions.
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/crypto.h"

namespace zut {

struct OQS_SIG;  // opaque: its layout differs between liboqs versions

struct OqsLibrary {
  void* handle;
  OQS_SIG* (*sig_new)(const char*);
  int (*keypair)(const OQS_SIG*, uint8_t*, uint8_t*);
  int (*sign)(const OQS_SIG*, uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*);
  int (*verify)(const OQS_SIG*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
  void (*sig_free)(OQS_SIG*);
};

namespace {

constexpr int OQS_SUCCESS = 0;

const char* MISSING_TEXT =
    "The post-quantum signature library (ML-DSA-44) is not installed.\n"
    "To get it, install liboqs 0.12 or newer from your system's packages, or run scripts/setup "
    "and scripts/build to build this project's ML-DSA-44 module (libzut_mldsa44.so).\n"
    "The library file itself (liboqs.so or libzut_mldsa44.so) must be found by the system's loader.";

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::vector<std::string> default_candidates() {
  std::vector<std::string> c = {"liboqs.so", "liboqs.so.9", "liboqs.so.8", "liboqs.so.7", "liboqs.so.6", "liboqs.so.5"};
  // Beside the executable in the build tree; in the private library folder once installed.
  if (std::string dir = executable_dir(); !dir.empty()) {
    c.push_back(dir + "/libzut_mldsa44.so");
    c.push_back(dir + "/../lib/zut-wallet/libzut_mldsa44.so");
  }
  return c;
}

std::mutex load_mutex;
std::optional<std::vector<std::string>> candidates_override;  // guarded by load_mutex
std::atomic<const OqsLibrary*> loaded{nullptr};
// Libraries forgotten by the test seam: kept (never freed, not even at exit) because another
// thread may still be using one.
std::vector<const OqsLibrary*>& retired = *new std::vector<const OqsLibrary*>;  // load_mutex

template <typename F>
bool resolve(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  return fn != nullptr;
}

std::unique_ptr<OqsLibrary> try_load(const std::string& name) {
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  auto lib = std::make_unique<OqsLibrary>();
  lib->handle = h;
  if (!resolve(h, "OQS_SIG_new", lib->sig_new) || !resolve(h, "OQS_SIG_keypair", lib->keypair) ||
      !resolve(h, "OQS_SIG_sign", lib->sign) || !resolve(h, "OQS_SIG_verify", lib->verify) ||
      !resolve(h, "OQS_SIG_free", lib->sig_free)) {
    dlclose(h);
    return nullptr;
  }
  void (*init)() = nullptr;
  if (resolve(h, "OQS_init", init)) init();
  return lib;
}

// A signer object released on every path.
struct Signer {
  const OqsLibrary& lib;
  OQS_SIG* sig;
  explicit Signer(const OqsLibrary& l) : lib(l), sig(l.sig_new(_OQS_ALG)) {}
  ~Signer() {
    if (sig) lib.sig_free(sig);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
};

}  // namespace

const OqsLibrary& _oqs() {
  if (const OqsLibrary* lib = loaded.load(std::memory_order_acquire)) return *lib;
  std::lock_guard lock(load_mutex);
  if (const OqsLibrary* lib = loaded.load(std::memory_order_relaxed)) return *lib;
  for (const auto& name : candidates_override ? *candidates_override : default_candidates()) {
    if (auto lib = try_load(name)) {
      // Stays loaded for the rest of the run.
      loaded.store(lib.release(), std::memory_order_release);
      return *loaded.load(std::memory_order_relaxed);
    }
  }
  throw MissingLibrary(MISSING_TEXT);
}

void _set_oqs_candidates(std::optional<std::vector<std::string>> candidates) {
  std::lock_guard lock(load_mutex);
  candidates_override = std::move(candidates);
  // The old library stays mapped and its entry points valid; tests only.
  if (const OqsLibrary* old = loaded.exchange(nullptr, std::memory_order_acq_rel)) retired.push_back(old);
}

std::pair<Bytes, Bytes> generate_pq_keypair() {
  Signer s(_oqs());
  if (!s.sig) throw MissingLibrary(MISSING_TEXT);
  Bytes pub(MLDSA44_PUBKEY_SIZE), priv(MLDSA44_PRIVKEY_SIZE);
  if (s.lib.keypair(s.sig, pub.data(), priv.data()) != OQS_SUCCESS)
    throw InternalError("ML-DSA-44 key generation failed");
  return {std::move(priv), std::move(pub)};
}

Bytes sign_pq(ByteView message, ByteView privkey) {
  if (privkey.size() != MLDSA44_PRIVKEY_SIZE)
    throw InvalidValue("Invalid PQ private key size: " + std::to_string(privkey.size()));
  Signer s(_oqs());
  if (!s.sig) throw MissingLibrary(MISSING_TEXT);
  // Room beyond the expected size, so a library with another idea of the size cannot overrun.
  Bytes sig(MLDSA44_SIG_SIZE * 2);
  size_t len = 0;
  if (s.lib.sign(s.sig, sig.data(), &len, message.data(), message.size(), privkey.data()) != OQS_SUCCESS)
    throw InternalError("ML-DSA-44 signing failed");
  if (len != MLDSA44_SIG_SIZE) throw InvalidValue("PQ signature size mismatch: " + std::to_string(len));
  sig.resize(len);
  return sig;
}

bool verify_pq(ByteView message, ByteView sig, ByteView pubkey) {
  // The library reads a full-size key: a shorter one would be read past its end.
  if (pubkey.size() != MLDSA44_PUBKEY_SIZE) return false;
  try {
    Signer s(_oqs());
    return s.sig &&
           s.lib.verify(s.sig, message.data(), message.size(), sig.data(), sig.size(), pubkey.data()) == OQS_SUCCESS;
  } catch (const Error&) {
    return false;
  }
}

bool is_pq_available() {
  try {
    Signer s(_oqs());
    return s.sig != nullptr;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace zut
