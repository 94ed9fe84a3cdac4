// lwIP as the stack uses it. The packaged lwipopts.h declares C functions
// without extern "C", so the options header is pulled in inside one.
#pragma once

extern "C" {
#include <lwip/opt.h>
}
#include <lwip/etharp.h>
#include <lwip/init.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/raw.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
