// The prefix filter: a BIO filter that puts a prefix before every line.
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include "tools/speedlib/apps.h"

namespace {

// Puts a prefix in front of each line written through a BIO chain, while reads pass straight to
// the next BIO. Every filter BIO carries its own context, allocated on creation and freed on
// destruction, whose line-start flag lets a line spread over several writes get its prefix once.
// The prefix arrives through the PREFIX_CTRL_SET_PREFIX control, and until then writes go on
// unchanged. apps_bf_prefix builds the method table on first use and returns the same one
// afterwards.
struct PrefixCtx {
  char *prefix;   // owned copy, NULL when none
  int linestart;  // 1 when the next byte begins a line
};

int PrefixCreate(BIO *b) {
  // Zeroed memory leaves prefix NULL, which PrefixWrite reads as no prefix and PrefixDestroy can
  // free as it is.
  auto *ctx = static_cast<PrefixCtx *>(OPENSSL_zalloc(sizeof(PrefixCtx)));
  if (ctx == nullptr) return 0;
  ctx->linestart = 1;
  BIO_set_data(b, ctx);
  BIO_set_init(b, 1);
  return 1;
}

int PrefixDestroy(BIO *b) {
  auto *ctx = static_cast<PrefixCtx *>(BIO_get_data(b));
  if (ctx != nullptr) {
    OPENSSL_free(ctx->prefix);
    OPENSSL_free(ctx);
  }
  BIO_set_data(b, nullptr);
  return 1;
}

int PrefixRead(BIO *b, char *in, size_t size, size_t *numread) {
  return BIO_read_ex(BIO_next(b), in, size, numread);
}

// Writes all |n| bytes of |p| to |next|, repeating partial writes.
bool WriteAll(BIO *next, const char *p, size_t n, size_t *total) {
  while (n > 0) {
    size_t w = 0;
    if (!BIO_write_ex(next, p, n, &w)) return false;
    p += w;
    n -= w;
    if (total != nullptr) *total += w;
  }
  return true;
}

int PrefixWrite(BIO *b, const char *out, size_t outl, size_t *numwritten) {
  auto *ctx = static_cast<PrefixCtx *>(BIO_get_data(b));
  if (ctx == nullptr) return 0;
  BIO *next = BIO_next(b);
  if (ctx->prefix == nullptr || ctx->prefix[0] == '\0') {
    // The position is tracked even without a prefix, so one set in mid-line waits for the next
    // line: "ab" leaves the flag 0, "ab\n" leaves it 1.
    if (outl > 0) ctx->linestart = out[outl - 1] == '\n' ? 1 : 0;
    return BIO_write_ex(next, out, outl, numwritten);
  }
  *numwritten = 0;
  while (outl > 0) {
    if (ctx->linestart != 0) {
      // Prefix bytes are kept out of the total, because the caller must see only its own bytes
      // counted.
      if (!WriteAll(next, ctx->prefix, strlen(ctx->prefix), nullptr)) return 0;
      ctx->linestart = 0;
    }
    const char *nl = static_cast<const char *>(memchr(out, '\n', outl));
    // A piece runs up to and including its newline. "a\nb" at a line start goes out as prefix,
    // "a\n", prefix, "b", with *numwritten 3 and the flag left at 0.
    const size_t piece = nl != nullptr ? static_cast<size_t>(nl - out) + 1 : outl;
    if (!WriteAll(next, out, piece, numwritten)) return 0;
    // The prefix is only noted as due here, so output ending in a newline isn't followed by a
    // stray prefix.
    if (nl != nullptr) ctx->linestart = 1;
    out += piece;
    outl -= piece;
  }
  return 1;
}

long PrefixCtrl(BIO *b, int cmd, long num, void *ptr) {
  if (cmd == PREFIX_CTRL_SET_PREFIX) {
    auto *ctx = static_cast<PrefixCtx *>(BIO_get_data(b));
    if (ctx == nullptr) return 0;
    OPENSSL_free(ctx->prefix);
    // The filter keeps its own copy, so the caller's text may change or go away after the call.
    ctx->prefix = OPENSSL_strdup(static_cast<const char *>(ptr));
    return ctx->prefix != nullptr ? 1 : 0;
  }
  // Other commands, such as a flush, go down the chain; this filter holds back no text of its own.
  BIO *next = BIO_next(b);
  return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

long PrefixCallbackCtrl(BIO *b, int cmd, BIO_info_cb *fp) { return BIO_callback_ctrl(BIO_next(b), cmd, fp); }

int PrefixGets(BIO *b, char *buf, int size) { return BIO_gets(BIO_next(b), buf, size); }

// Writing to b itself, not to the next BIO, sends the string through PrefixWrite so that it gets
// its prefixes.
int PrefixPuts(BIO *b, const char *str) { return BIO_write(b, str, static_cast<int>(strlen(str))); }

BIO_METHOD *g_prefix_meth = nullptr;

}  // namespace

extern "C" const BIO_METHOD *apps_bf_prefix(void) {
  if (g_prefix_meth != nullptr) return g_prefix_meth;
  BIO_METHOD *m = BIO_meth_new(BIO_TYPE_FILTER, "Prefix filter");
  if (m == nullptr || !BIO_meth_set_create(m, PrefixCreate) || !BIO_meth_set_destroy(m, PrefixDestroy) ||
      !BIO_meth_set_write_ex(m, PrefixWrite) || !BIO_meth_set_read_ex(m, PrefixRead) ||
      !BIO_meth_set_puts(m, PrefixPuts) || !BIO_meth_set_gets(m, PrefixGets) ||
      !BIO_meth_set_ctrl(m, PrefixCtrl) || !BIO_meth_set_callback_ctrl(m, PrefixCallbackCtrl)) {
    BIO_meth_free(m);
    return nullptr;
  }
  g_prefix_meth = m;
  return m;
}
