// lwIP's public interface as the stack's parts use it (its private headers
// are engine.cpp's alone). The packaged lwipopts.h declares C functions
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
#include <lwip/raw.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
