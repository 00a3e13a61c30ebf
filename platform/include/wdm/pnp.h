// (being written)
#pragma once
#include "../ntdef.h"
#include "../ntstatus.h"
