// LogicBlockTypes: the one table of block types, ascending by type id.
#include "Libs/Logics/LogicBlockTypes.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "Libs/MissingModule.h"

// Maps a block's type id to the constructor that builds it. Most rows name their constructor
// directly, so type 201 leads straight to Logics_AND_Initialize. Rows 101 to 106 share
// LogicBlockTypes_Provided, which looks the id up a second time in the groups handed in at run
// time and forwards the call, or reports the group as missing and fails. The handed-in groups sit
// in one file-wide array of slots that providing fills, withdrawing clears and constructing reads,
// so a group has to be provided before its blocks are built.
#define LOGIC_TYPE(id, name) {id, #name, Logics_##name##_Initialize}
// Keeps the name only as text for the missing report; no Logics_<name>_Initialize symbol is
// referenced, so the engine links without the group.
#define LOGIC_PROVIDED_TYPE(id, name) {id, #name, LogicBlockTypes_Provided}

// Rows must stay ascending by id, because the lookup is a binary search and a misplaced row could
// become unfindable. Gaps are fine. A name may start with a digit, as 16Bitstate does, since
// pasting it after Logics_ still yields a valid identifier.
const LogicBlockType g_LogicBlockTypes[] = {
    LOGIC_TYPE(0, InlinePage),
    LOGIC_TYPE(2, BooleanInput),
    LOGIC_TYPE(3, BooleanOutput),
    LOGIC_TYPE(4, DecimalInput),
    LOGIC_TYPE(5, DecimalOutput),
    LOGIC_TYPE(6, StringInput),
    LOGIC_TYPE(7, StringOutput),
    LOGIC_PROVIDED_TYPE(101, DigitalInput),
    LOGIC_PROVIDED_TYPE(102, AnalogInput),
    LOGIC_PROVIDED_TYPE(103, DigitalOutput),
    LOGIC_PROVIDED_TYPE(104, AnalogOutput),
    LOGIC_PROVIDED_TYPE(105, RGB),
    LOGIC_PROVIDED_TYPE(106, InternalDigtalOutput),
    LOGIC_TYPE(201, AND),
    LOGIC_TYPE(202, OR),
    LOGIC_TYPE(203, XOR),
    LOGIC_TYPE(204, NOT),
    LOGIC_TYPE(301, ToggleSwitch),
    LOGIC_TYPE(302, DecimalSelector),
    LOGIC_TYPE(303, StringSelector),
    LOGIC_TYPE(304, Inverter),
    LOGIC_TYPE(305, BinaryAlarm),
    LOGIC_TYPE(306, BinarySequencer),
    LOGIC_TYPE(307, Dimmer),
    LOGIC_TYPE(308, OnOff),
    LOGIC_TYPE(309, 16Bitstate),
    LOGIC_TYPE(310, Sequencer),
    LOGIC_TYPE(311, Hand0Auto),
    LOGIC_TYPE(501, SecondsToString),
    LOGIC_TYPE(502, Alarm),
    LOGIC_TYPE(503, Converter),
    LOGIC_TYPE(504, TimeToString),
    LOGIC_TYPE(505, Memory),
    LOGIC_TYPE(506, StringConcat),
    LOGIC_TYPE(601, Timer),
    LOGIC_TYPE(602, Pulser),
    LOGIC_TYPE(603, SystemTime),
    LOGIC_TYPE(604, SystemMonotonic),
    LOGIC_TYPE(606, PWM),
    LOGIC_TYPE(607, IncreaseDecrease),
    LOGIC_TYPE(608, KVBBokning),
    LOGIC_TYPE(609, Solar),
    LOGIC_TYPE(610, MultiStage),
    LOGIC_TYPE(611, TimeCounter),
    LOGIC_TYPE(612, TimeSinceBoot),
    LOGIC_TYPE(613, TimeSinceStart),
    LOGIC_TYPE(614, MinOnMinOff),
    LOGIC_TYPE(616, PredictiveOptimumStart),
    LOGIC_TYPE(701, Math),
    LOGIC_TYPE(702, If),
    LOGIC_TYPE(703, Span),
    LOGIC_TYPE(704, Min),
    LOGIC_TYPE(705, Max),
    LOGIC_TYPE(706, PulseCounter),
    LOGIC_TYPE(707, Dewpoint),
    LOGIC_TYPE(708, Constant),
    LOGIC_TYPE(709, Damper),
    LOGIC_TYPE(710, AnalogScaler),
    LOGIC_TYPE(711, Average),
    LOGIC_TYPE(712, InstantaneousCounter),
    LOGIC_TYPE(713, SineWave),
    LOGIC_TYPE(714, AnalogFilter),
    LOGIC_TYPE(801, AdvancedSchedule),
    LOGIC_TYPE(802, BNSSchedule),
    LOGIC_TYPE(1001, Thermostat),
    LOGIC_TYPE(1003, PIDRegulator),
    LOGIC_TYPE(1101, SerialCarrier),
    LOGIC_TYPE(1102, TCPCarrier),
    LOGIC_TYPE(1112, wComDataLink),
    LOGIC_TYPE(1114, UDPDataLink),
    LOGIC_TYPE(1121, wComNetwork),
    LOGIC_TYPE(1303, AnalogAlarm),
    LOGIC_TYPE(1304, MoldRisk),
    LOGIC_TYPE(1401, Spotprice),
    LOGIC_TYPE(1402, SpotpriceDisplacement),
    LOGIC_TYPE(1403, SpotpriceSelector),
    LOGIC_TYPE(1601, Weather),
};

const size_t g_LogicBlockTypeCount = std::size(g_LogicBlockTypes);

const LogicBlockType *LogicBlockType_Find(uint32_t id)
{
    const LogicBlockType *end = g_LogicBlockTypes + g_LogicBlockTypeCount;
    // Yields the first row whose id is not below the one sought. For 605 that is row 606, and for
    // 1700 it is the end, so both the end test and the equality test are needed, in that order.
    const LogicBlockType *row = std::lower_bound(
        g_LogicBlockTypes, end, id, [](const LogicBlockType &t, uint32_t v) { return t.id < v; });
    return row != end && row->id == id ? row : nullptr;
}

// ---- groups provided at run time ----------------------------------------------------------------

namespace {

// One slot per group; null rows mark it as free. The array stays the group's own.
struct Provision {
    const LogicBlockTypeProvision *rows;
    size_t count;
};
// A ninth group held at the same time is refused with -2.
constexpr size_t kGroups = 8;
Provision s_Provided[kGroups];

MissingModule s_HardwareMissing = {"Logics", "the group of hardware I/O blocks", 0};

// How a row that nobody provided is reported: the record of its group, by
// type id range. A group that moves above the logic layer adds its range.
struct MissingRange {
    uint32_t first, last;
    MissingModule *group;
};
const MissingRange s_MissingRanges[] = {
    {101, 106, &s_HardwareMissing},
};
MissingModule s_OtherMissing = {"Logics", "a block group of a layer above the logic engine", 0};

MissingModule *MissingGroup(uint32_t id)
{
    // Both ends count: 106 still belongs to the hardware group, while 107 would fall through to
    // the general record.
    for (const MissingRange &r : s_MissingRanges)
        if (id >= r.first && id <= r.last)
            return r.group;
    return &s_OtherMissing;
}

LogicBlock_Constructor ProvidedFor(uint32_t id)
{
    // Visits every slot, since a withdrawal can leave a free one between used ones. If two groups
    // list the same id, the lower slot wins.
    for (const Provision &p : s_Provided)
        for (size_t i = 0; p.rows && i < p.count; i++)
            if (p.rows[i].id == id)
                return p.rows[i].initialize;
    return nullptr;
}

}  // namespace

int LogicBlockTypes_Provide(const LogicBlockTypeProvision *rows, size_t count)
{
    if (!rows || count == 0)
        return -1;
    // A group is recognised by the address of its array alone; the count is not compared.
    for (const Provision &p : s_Provided)
        if (p.rows == rows)
            return 1;
    // Checks the whole array before a slot is taken, so one bad row rejects the group with nothing
    // stored. Id 201 is refused, for example, because its row has a constructor of its own.
    for (size_t i = 0; i < count; i++) {
        const LogicBlockType *row = LogicBlockType_Find(rows[i].id);
        if (!row || row->initialize != LogicBlockTypes_Provided || !rows[i].initialize)
            return -1;
    }
    for (Provision &p : s_Provided) {
        if (!p.rows) {
            p = {rows, count};
            return 0;
        }
    }
    return -2;
}

void LogicBlockTypes_Withdraw(const LogicBlockTypeProvision *rows)
{
    // Only clears the slot, which ends later lookups; blocks already built are not touched.
    for (Provision &p : s_Provided)
        if (rows && p.rows == rows)
            p = {};
}

int LogicBlockTypes_Provided(LogicBlock *block, void **instance)
{
    // Cleared first, so the caller sees no instance on the failing paths below.
    if (instance)
        *instance = nullptr;
    if (!block)
        return -1;
    if (LogicBlock_Constructor initialize = ProvidedFor(block->type))
        return initialize(block, instance);
    const LogicBlockType *row = LogicBlockType_Find(block->type);
    // For type 103 this gives "Logics_DigitalOutput_Initialize"; an id without a row gives "?" in
    // place of the name.
    const std::string operation = std::string("Logics_") + (row ? row->name : "?") + "_Initialize";
    MissingModule_Report(MissingGroup(block->type), operation.c_str());
    return -1;
}
