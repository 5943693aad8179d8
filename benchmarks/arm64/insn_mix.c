/* A QEMU TCG plugin that counts the guest instructions a program executes,
 * by kind: loads and stores, vector (NEON / SSE packed) arithmetic, scalar
 * floating point, branches, other integer. Prints the counts at exit.
 *
 * QEMU's plugin header (qemu-plugin.h) is not packaged by Debian, so the few
 * entry points used are declared here as QEMU 7.2 defines them (plugin API
 * version 1); QEMU resolves them when it loads the plugin.
 *
 *   cc -shared -fPIC -O2 -o insn_mix.so insn_mix.c
 *   qemu-aarch64 -plugin ./insn_mix.so -d plugin PROGRAM ...
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
char *qemu_plugin_insn_disas(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn, enum qemu_plugin_op op, void *ptr,
                                                uint64_t imm);
void qemu_plugin_outs(const char *string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum kind { MEMORY, VECTOR, SCALAR_FP, BRANCH, INTEGER, KINDS };
static const char *const kind_names[KINDS] = {"memory", "vector", "scalar_fp", "branch", "integer"};
static uint64_t counts[KINDS];

static int starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

/* Sorts by the disassembly's mnemonic and operands (aarch64 or x86-64 syntax). */
static enum kind kind_of(const char *text) {
  const char *operands = strchr(text, ' ');
  operands = operands ? operands : "";
  int aarch64_vector = strstr(operands, ".2d") || strstr(operands, ".4s") || strstr(operands, ".16b") ||
                       strstr(operands, ".8h") || strstr(operands, ".8b") || strstr(operands, ".2s") ||
                       strstr(operands, ".4h") || strstr(operands, ".d[");
  int x86_packed = strstr(text, "pd ") || strstr(text, "ps ") || strstr(operands, "ymm") || strstr(operands, "zmm");
  if (starts_with(text, "ld") || starts_with(text, "st") || (starts_with(text, "mov") && strchr(operands, '[')))
    return MEMORY;
  if (aarch64_vector || x86_packed) return VECTOR;
  if (text[0] == 'f' || strstr(text, "sd ") || strstr(operands, "xmm")) return SCALAR_FP;
  if (text[0] == 'b' || text[0] == 'j' || starts_with(text, "cb") || starts_with(text, "tb") ||
      starts_with(text, "ret") || starts_with(text, "call"))
    return BRANCH;
  return INTEGER;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  for (size_t i = 0; i < qemu_plugin_tb_n_insns(tb); ++i) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    char *text = qemu_plugin_insn_disas(insn);
    qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &counts[kind_of(text)], 1);
    free(text);
  }
}

static void report(qemu_plugin_id_t id, void *userdata) {
  (void)id, (void)userdata;
  char line[128];
  uint64_t total = 0;
  for (int k = 0; k < KINDS; ++k) total += counts[k];
  snprintf(line, sizeof line, "insns %llu\n", (unsigned long long)total);
  qemu_plugin_outs(line);
  for (int k = 0; k < KINDS; ++k) {
    snprintf(line, sizeof line, "%s %llu\n", kind_names[k], (unsigned long long)counts[k]);
    qemu_plugin_outs(line);
  }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                                int argc, char **argv) {
  (void)info, (void)argc, (void)argv;
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
