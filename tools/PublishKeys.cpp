#include "PublishKeys.h"
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// A key file is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// A passphrase-protected key is refused rather than asked for: publish
// runs from scripts, and a prompt there would wait forever.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::string Why() { return std::strerror(errno); }

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Reads the whole key file, refusing one that anybody but its owner can
// read or change: a signing key others can read is no longer the
// operator's alone, and one they can change signs what they choose.
bool ReadPrivateFile(const std::string& file, std::vector<char>& bytes, std::string& error) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error = "cannot read the private key " + file + ": " + Why(), false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) error = "cannot read the private key " + file + ": " + Why();
  else if (!S_ISREG(st.st_mode)) ok = false, error = file + " is not a file";
  else if (st.st_mode & 077)
    ok = false, error = "the private key " + file + " is accessible by others (mode " + Mode(st.st_mode) +
                        "); it must be its owner's alone: chmod 600 " + file;
  bytes.assign(kMaxKeyFileBytes + 1, 0);
  size_t n = 0;
  while (ok && n < bytes.size()) {
    const ssize_t r = read(fd, bytes.data() + n, bytes.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false, error = "cannot read the private key " + file + ": " + Why();
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  if (ok && n > kMaxKeyFileBytes) ok = false, error = file + " is too large to be a key";
  if (ok) {
    OPENSSL_cleanse(bytes.data() + n, bytes.size() - n);
    bytes.resize(n);
  } else {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  return ok;
}

// Creates file with O_EXCL: an existing file (or a link planted in its
// place) is never written through, and the mode holds from the first byte.
bool WriteNew(const std::string& file, const char* data, size_t size, mode_t mode, std::string& error) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return error = "cannot create " + file + ": " + Why(), false;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const bool ok = done == size && fsync(fd) == 0;
  if (!ok) error = "cannot write " + file + ": " + Why();
  close(fd);
  if (!ok) unlink(file.c_str());
  return ok;
}

bool Exists(const std::string& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0;
}

bool WritePem(const std::string& file, BIO* pem, mode_t mode, std::string& error) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem, &data);
  return size > 0 && WriteNew(file, data, static_cast<size_t>(size), mode, error);
}
}  // namespace

std::unique_ptr<SigningKey> SigningKey::Load(const std::string& file, std::string& error) {
  std::vector<char> bytes;
  if (!ReadPrivateFile(file, bytes, error)) return nullptr;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  ERR_clear_error();
  if (!key) {
    error = file + " holds no private key without a passphrase (give the file publish --new-key wrote, not its .pub)";
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    error = file + " is not an Ed25519 key (make one with publish --new-key)";
    return nullptr;
  }
  return std::unique_ptr<SigningKey>(new SigningKey(key));
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::SignBase64(std::string_view bytes) const {
  unsigned char signature[64];
  size_t length = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself: no digest is named.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size()) == 1 &&
                  length == sizeof signature;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  unsigned char text[4 * ((sizeof signature + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, signature, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

bool WriteNewKeyPair(const std::string& file, std::string& error) {
  const std::string pub = file + ".pub";
  for (const std::string& f : {file, pub})
    if (Exists(f)) return error = f + " exists: a key is never overwritten (move it away first)", false;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* privatePem = BIO_new(BIO_s_secmem());
  BIO* publicPem = BIO_new(BIO_s_mem());
  bool ok = key && privatePem && publicPem &&
            PEM_write_bio_PrivateKey(privatePem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_bio_PUBKEY(publicPem, key) == 1;
  if (!ok) error = "cannot make a key";
  ok = ok && WritePem(file, privatePem, 0600, error);
  if (ok && !WritePem(pub, publicPem, 0644, error)) {
    unlink(file.c_str());  // half a pair is of no use
    ok = false;
  }
  BIO_free(privatePem);
  BIO_free(publicPem);
  EVP_PKEY_free(key);
  return ok;
}
