/*
 * Reads the simulated machine's JSON description into one cached record shared by the whole
 * process. The first request looks up the sim root, parses the CPU and topology sections over the
 * record's defaults and keeps the result; later requests return the same pointer. Values of the
 * wrong type are passed over, so a partial description still gives a usable record. A reset drops
 * the record and raises a generation number, by which holders of derived answers can notice the
 * change.
 */
#include "platform/machine_profile.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/cpu.h"
#include "platform/sim_root.h"

namespace qlx::plat {
namespace {

std::mutex g_mu;
MachineProfile *g_profile = nullptr;
// Kept apart from g_profile because a null profile is itself a cached answer: no sim root is set.
bool g_loaded = false;
std::atomic<uint64_t> g_generation{1};

std::string ReadFile(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Returns whether the key held a boolean, so ParseCpu can tell an explicit false from a missing
// key; otherwise *out keeps its default.
bool GetBool(const cJSON *obj, const char *key, bool *out) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!cJSON_IsBool(v)) return false;
  *out = cJSON_IsTrue(v);
  return true;
}

void GetInt(const cJSON *obj, const char *key, int *out) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (cJSON_IsNumber(v)) *out = v->valueint;
}

void GetCpuLists(const cJSON *obj, const char *key, std::vector<std::vector<int>> *out) {
  const cJSON *arr = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!cJSON_IsArray(arr)) return;
  const cJSON *it;
  cJSON_ArrayForEach(it, arr) {
    std::vector<int> cpus;
    if (cJSON_IsString(it) && ParseCpuList(it->valuestring, &cpus)) out->push_back(cpus);
  }
}

void GetMatrix(const cJSON *obj, const char *key, std::vector<std::vector<int>> *out) {
  const cJSON *arr = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!cJSON_IsArray(arr)) return;
  const cJSON *row;
  cJSON_ArrayForEach(row, arr) {
    std::vector<int> r;
    const cJSON *v;
    cJSON_ArrayForEach(v, row) {
      if (cJSON_IsNumber(v)) r.push_back(v->valueint);
    }
    // The row is pushed even when it is empty, so row numbers stay in step with the JSON array.
    out->push_back(r);
  }
}

void ParseCpu(const cJSON *cpu, MachineProfile *p) {
  if (cpu == nullptr) return;
  p->hypervisor_set = GetBool(cpu, "hypervisor", &p->hypervisor);
  GetInt(cpu, "family", &p->family);
  GetInt(cpu, "model", &p->model);
  GetInt(cpu, "stepping", &p->stepping);
  GetBool(cpu, "maker_sm3", &p->maker_sm3);
  GetBool(cpu, "maker_sm4", &p->maker_sm4);
  GetBool(cpu, "maker_leaf_only", &p->maker_leaf_only);
  GetBool(cpu, "maker_ulv", &p->maker_ulv);
  GetBool(cpu, "ulv_zf", &p->ulv_zf);
  GetBool(cpu, "ulv_cf", &p->ulv_cf);
  GetBool(cpu, "rdrand", &p->rdrand);
  p->sme_set = GetBool(cpu, "sme", &p->sme);
  const cJSON *mask = cJSON_GetObjectItemCaseSensitive(cpu, "mask");
  const cJSON *it;
  cJSON_ArrayForEach(it, mask) {
    if (!cJSON_IsString(it)) continue;
    // A name that matches no feature is ignored; a feature whose enum value is 3 sets bit 0x8.
    for (int f = 0; f < QLX_CPU_FEATURE_COUNT; ++f) {
      if (std::strcmp(it->valuestring, qlx_plat_cpu_feature_name(static_cast<qlx_cpu_feature>(f))) == 0)
        p->feature_mask |= 1ULL << f;
    }
  }
}

void ParseTopology(const cJSON *t, MachineProfile *p) {
  if (t == nullptr) return;
  GetInt(t, "cpus", &p->cpus);
  // 0 stands for the host topology, so 1025 or -1 falls back to it while 1024 is kept.
  if (p->cpus < 0 || p->cpus > kMaxSimCpus) p->cpus = 0;
  GetCpuLists(t, "nodes", &p->nodes);
  GetMatrix(t, "distance", &p->distance);
  GetCpuLists(t, "l3", &p->l3);
  GetCpuLists(t, "packages", &p->packages);
  const cJSON *mem = cJSON_GetObjectItemCaseSensitive(t, "node_mem_mb");
  const cJSON *m;
  cJSON_ArrayForEach(m, mem) {
    if (cJSON_IsNumber(m)) p->node_mem_mb.push_back(m->valueint);
  }
}

MachineProfile *Load(const char *root) {
  auto *p = new MachineProfile();
  std::string text = ReadFile(std::string(root) + "/machine.json");
  if (text.empty()) return p;
  cJSON *doc = cJSON_Parse(text.c_str());
  if (doc == nullptr) {
    std::fprintf(stderr, "qlx: %s/machine.json is not valid JSON; using defaults\n", root);
    return p;
  }
  ParseCpu(cJSON_GetObjectItemCaseSensitive(doc, "cpu"), p);
  ParseTopology(cJSON_GetObjectItemCaseSensitive(doc, "topology"), p);
  cJSON_Delete(doc);
  return p;
}

}  // namespace

const MachineProfile *Profile() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_loaded) {
    const char *root = qlx_plat_sim_root();
    // A refused root has no description: the simulated defaults.
    g_profile = root == nullptr ? nullptr : qlx_plat_sim_refused() ? new MachineProfile() : Load(root);
    g_loaded = true;
  }
  return g_profile;
}

void ResetProfileForTest() {
  std::lock_guard<std::mutex> lk(g_mu);
  // Pointers handed out earlier by Profile() dangle from here on.
  delete g_profile;
  g_profile = nullptr;
  g_loaded = false;
  qlx_plat_sim_reset();
  // Raised last and under the lock: a thread that sees the new number and calls Profile() waits
  // for the lock, then gets a record loaded after the reset.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t ProfileGeneration() { return g_generation.load(std::memory_order_acquire); }

// For "0-2,5" and a newline, a=0 and b=2 push 0, 1, 2, the comma is stepped over, a=b=5 pushes 5
// and the newline ends the list. "4-2" and numbers from 1024 up are refused. Empty text gives true
// and an empty list; after false, *out may still hold the ranges read before the error.
bool ParseCpuList(const char *text, std::vector<int> *out) {
  out->clear();
  const char *s = text;
  while (*s != '\0') {
    char *end;
    long a = std::strtol(s, &end, 10);
    if (end == s || a < 0 || a >= kMaxSimCpus) return false;
    long b = a;
    s = end;
    if (*s == '-') {
      ++s;
      b = std::strtol(s, &end, 10);
      if (end == s || b < a || b >= kMaxSimCpus) return false;
      s = end;
    }
    for (long c = a; c <= b; ++c) out->push_back(static_cast<int>(c));
    if (*s == ',') ++s;
    else if (*s != '\0' && *s != '\n') return false;
    else break;
  }
  return true;
}

}  // namespace qlx::plat
