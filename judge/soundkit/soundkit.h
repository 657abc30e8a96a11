// The sound rig in one include (the private server, its recorders, a program on a pty, the
// server query, the stall watch), with the timeline that reads what they give: the passages
// played, the sink's clock, and the rounds of a program's lines (timeline.h, rounds.h). Used by
// endcue-judge, the sound tests and the bench; no gtest in here.
#pragma once

#include "program.h"
#include "recorder.h"
#include "rounds.h"
#include "server_query.h"
#include "sound_server.h"
#include "stall_watch.h"
#include "timeline.h"
