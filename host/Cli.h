// The command line of fomon: run, describe, check, reports.
#pragma once

#include "host/Agent.h"

// Runs the command line; `makeComponent` builds the component `run` lends.
int FomonMain(int argc, char** argv, const ComponentFactory& makeComponent);
