/* A host written in C that knows nothing but vmsdk.h: it creates an SDK object, posts a few
 * requests, sees their answers and the keep-alive reports arrive on the SDK's threads, stops
 * the object and checks that the handle still answers and the threads are gone.
 * Exit code 0 on success; each failed check prints a line and makes it 1. */
#define _GNU_SOURCE
#include "vmsdk.h"

#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Never freed (the interface has no release call): kept where the leak checker can see it. */
static VmSdk* g_sdk;

static atomic_int g_keepalives;
static atomic_int g_results;
static atomic_int g_statuses;
static atomic_int g_on_host_thread;
static pthread_t g_host_thread;
static int g_failures;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                  \
    }                                                                \
  } while (0)

static void on_keepalive(void* user_data, uint64_t rx, uint64_t tx, uint16_t status) {
  (void)rx;
  (void)tx;
  if (user_data != &g_keepalives || status != 0) return; /* Idle: nothing was connected */
  if (pthread_equal(pthread_self(), g_host_thread)) atomic_fetch_add(&g_on_host_thread, 1);
  atomic_fetch_add(&g_keepalives, 1);
}

static void on_result(void* user_data, const char* text, uint32_t length) {
  (void)text;
  if (user_data != &g_results) return;
  if (pthread_equal(pthread_self(), g_host_thread)) atomic_fetch_add(&g_on_host_thread, 1);
  if (length == 0) atomic_fetch_add(&g_results, 1); /* no account service: a failure answer */
}

static void on_status(void* user_data, bool status) {
  (void)status;
  if (user_data != &g_statuses) return;
  if (pthread_equal(pthread_self(), g_host_thread)) atomic_fetch_add(&g_on_host_thread, 1);
  atomic_fetch_add(&g_statuses, 1);
}

static void on_tun_write(void* user_data, const uint8_t* packet, uint32_t length) {
  (void)user_data;
  (void)packet;
  (void)length;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static int thread_count(void) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

/* Waits up to `ms` for *counter to reach `n`. */
static int wait_for(atomic_int* counter, int n, long ms) {
  for (long waited = 0; waited < ms; waited += 10) {
    if (atomic_load(counter) >= n) return 1;
    sleep_ms(10);
  }
  return atomic_load(counter) >= n;
}

static void* nothing(void* arg) { return arg; }

int main(void) {
  g_host_thread = pthread_self();
  /* A first thread makes some runtimes (ThreadSanitizer's) start a helper thread of their own;
   * count the baseline after that. */
  pthread_t first;
  if (pthread_create(&first, NULL, nothing, NULL) == 0) pthread_join(first, NULL);
  const int threads_before = thread_count();

  /* The SDK's account-API worker fetches its error-code table at once. Run by hand as well as by
   * ctest, this host keeps it on a loopback port that nothing listens on. */
  setenv("VMSDK_API_URL", "https://127.0.0.1:9/aaa/", 0);
  setenv("VMSDK_API_FALLBACK_URL", "https://127.0.0.1:9/aaa/", 0);

  CHECK(vmCreateSDK("linux", "bad\xff", "uuid", "1.0", true, NULL, on_keepalive) == NULL);

  g_sdk = vmCreateSDK("linux", "c-host", "c-host-uuid", "1.0.0", true, &g_keepalives, on_keepalive);
  CHECK(g_sdk != NULL);
  if (!g_sdk) return 1;
  CHECK(vmGetError(g_sdk) == NULL);

  CHECK(vmLogin(g_sdk, "alice", "secret", "", "", &g_results, on_result));
  CHECK(vmCheckSecret(g_sdk, "alice", "s", &g_results, on_result));
  CHECK(vmSendSignupCode(g_sdk, "group", "+86 100", &g_statuses, on_status));
  CHECK(vmSetDeviceKey(g_sdk, "device-key"));
  CHECK(!vmSetTunWritePassEnd(NULL, true));
  CHECK(vmSetTunWritePassEnd(g_sdk, true));
  CHECK(vmConnect(g_sdk, &g_results, NULL, 0, on_result, on_tun_write, NULL));
  CHECK(!vmLogin(g_sdk, "alice", "bad\xc3", "", "", &g_results, on_result));
  CHECK(!vmLogin(g_sdk, NULL, "pw", "", "", &g_results, on_result));

  /* Keep-alive reports come once a second. */
  CHECK(wait_for(&g_keepalives, 2, 4000));
  CHECK(wait_for(&g_results, 3, 4000));
  CHECK(wait_for(&g_statuses, 1, 4000));
  CHECK(atomic_load(&g_on_host_thread) == 0);

  const uint8_t packet[20] = {0x45};
  CHECK(vmBlockTunWrite(g_sdk, packet, sizeof packet) == -8); /* no session */
  CHECK(vmBlockTunWrite(g_sdk, NULL, 0) == -1);
  {
    const uint8_t* packets[3] = {packet, NULL, packet};
    const uint32_t lengths[3] = {sizeof packet, sizeof packet, 1473};
    int32_t results[3] = {0, 0, 0};
    CHECK(vmBlockTunWriteBatch(g_sdk, packets, lengths, 3, results) == 3);
    CHECK(results[0] == -8 && results[1] == -1 && results[2] == -7);
    CHECK(vmBlockTunWriteBatch(g_sdk, NULL, lengths, 3, results) == -1);
  }

  CHECK(vmDestorySDK(g_sdk));
  CHECK(!vmSetTunWritePassEnd(g_sdk, false));
  /* The threads end on their own; the handle stays valid. */
  int released = 0;
  for (int i = 0; i < 500 && !released; ++i) {
    released = thread_count() == threads_before;
    if (!released) sleep_ms(10);
  }
  CHECK(released);
  CHECK(!vmDisconnect(g_sdk, &g_statuses, on_status));
  CHECK(vmGetError(g_sdk) == NULL);
  CHECK(vmDestorySDK(g_sdk));

  if (g_failures == 0) printf("c host smoke: ok\n");
  return g_failures == 0 ? 0 : 1;
}
