// The processor cores this process may run on: its affinity, which taskset or a container may keep
// below the machine's count.
#pragma once

// At least 1.
unsigned UsableCores();
