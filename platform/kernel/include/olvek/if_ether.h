/*
 * Ethernet sizes in bytes; ETH_FRAME_LEN is ETH_HLEN plus ETH_DATA_LEN, 14 + 1500.
 */
#pragma once

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define ETH_MIN_MTU 68
#define ETH_MAX_MTU 0xFFFFU
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_802_3_MIN 0x0600

#define ARPHRD_ETHER 1
