// LogicBlockTypes: the table of block types, by type id, and the
// constructor every type provides.
//
// Logic layer. LogicBlock_Initialize finds a block's type here and calls its
// constructor (the contract is LogicBlock_Constructor in LogicBlock.h). The
// table is one constant array sorted by type id; a block group joins the
// engine by implementing the constructors of its rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct LogicBlockType {
    uint32_t id;                         // the document's "type"
    const char *name;                    // the type's name; also names its functions
    LogicBlock_Constructor initialize;   // Logics_<name>_Initialize
};

// Every type id the engine knows, ascending.
extern const LogicBlockType g_LogicBlockTypes[];
extern const size_t g_LogicBlockTypeCount;

// The row of a type id, or none for an unknown id.
const LogicBlockType *LogicBlockType_Find(uint32_t id);

// ---- block groups of the layers above ----------------------------------------------------------
// A group that lives above the logic layer cannot be named in the table. Its
// rows call LogicBlockTypes_Provided, which passes the block to the
// constructor the group handed in for the row's id, and answers like a
// stand-in (-1, the group reported once per start as not available) while
// none is handed in.

struct LogicBlockTypeProvision {
    uint32_t id;                        // a row whose constructor is LogicBlockTypes_Provided
    LogicBlock_Constructor initialize;  // the group's constructor
};

// Hands the constructors in; the rows are not copied and must outlive the
// provision. 0; -1 no rows, or an id whose row is not provided at run time;
// -2 no room for another group (nothing changed). 1 when already provided.
int LogicBlockTypes_Provide(const LogicBlockTypeProvision *rows, size_t count);
// Takes the group's constructors back. Safe when they were never handed in.
void LogicBlockTypes_Withdraw(const LogicBlockTypeProvision *rows);
// The table's constructor of the provided rows.
int LogicBlockTypes_Provided(LogicBlock *block, void **instance);

// ---- constructors, by block group ---------------------------------------------------------------

// Page and application terminals (Blocks/Global/InlinePage, Blocks/Global/ApplicationIO).
int Logics_InlinePage_Initialize(LogicBlock *block, void **instance);       // 0
int Logics_BooleanInput_Initialize(LogicBlock *block, void **instance);     // 2
int Logics_BooleanOutput_Initialize(LogicBlock *block, void **instance);    // 3
int Logics_DecimalInput_Initialize(LogicBlock *block, void **instance);     // 4
int Logics_DecimalOutput_Initialize(LogicBlock *block, void **instance);    // 5
int Logics_StringInput_Initialize(LogicBlock *block, void **instance);      // 6
int Logics_StringOutput_Initialize(LogicBlock *block, void **instance);     // 7

// Hardware I/O (101 to 106) lives in the hardware layer above this one: its
// constructors are provided at run time (below), see Libs/Hardware/HardwareBlocks.h.

// Boolean.
int Logics_AND_Initialize(LogicBlock *block, void **instance);  // 201
int Logics_OR_Initialize(LogicBlock *block, void **instance);   // 202
int Logics_XOR_Initialize(LogicBlock *block, void **instance);  // 203
int Logics_NOT_Initialize(LogicBlock *block, void **instance);  // 204

// Switching.
int Logics_ToggleSwitch_Initialize(LogicBlock *block, void **instance);     // 301
int Logics_DecimalSelector_Initialize(LogicBlock *block, void **instance);  // 302
int Logics_StringSelector_Initialize(LogicBlock *block, void **instance);   // 303
int Logics_Inverter_Initialize(LogicBlock *block, void **instance);         // 304
int Logics_OnOff_Initialize(LogicBlock *block, void **instance);            // 308
int Logics_16Bitstate_Initialize(LogicBlock *block, void **instance);       // 309
int Logics_Hand0Auto_Initialize(LogicBlock *block, void **instance);        // 311

// Staged outputs and the dimmer.
int Logics_BinarySequencer_Initialize(LogicBlock *block, void **instance);  // 306
int Logics_Dimmer_Initialize(LogicBlock *block, void **instance);           // 307
int Logics_Sequencer_Initialize(LogicBlock *block, void **instance);        // 310

// Alarms and monitoring.
int Logics_BinaryAlarm_Initialize(LogicBlock *block, void **instance);  // 305
int Logics_Alarm_Initialize(LogicBlock *block, void **instance);        // 502
int Logics_AnalogAlarm_Initialize(LogicBlock *block, void **instance);  // 1303
int Logics_MoldRisk_Initialize(LogicBlock *block, void **instance);     // 1304

// Conversion.
int Logics_SecondsToString_Initialize(LogicBlock *block, void **instance);  // 501
int Logics_Converter_Initialize(LogicBlock *block, void **instance);        // 503
int Logics_TimeToString_Initialize(LogicBlock *block, void **instance);     // 504
int Logics_Memory_Initialize(LogicBlock *block, void **instance);           // 505
int Logics_StringConcat_Initialize(LogicBlock *block, void **instance);     // 506

// Timers and pulses.
int Logics_Timer_Initialize(LogicBlock *block, void **instance);        // 601
int Logics_Pulser_Initialize(LogicBlock *block, void **instance);       // 602
int Logics_PWM_Initialize(LogicBlock *block, void **instance);          // 606
int Logics_MinOnMinOff_Initialize(LogicBlock *block, void **instance);  // 614

// Clocks and sun times.
int Logics_SystemTime_Initialize(LogicBlock *block, void **instance);      // 603
int Logics_SystemMonotonic_Initialize(LogicBlock *block, void **instance); // 604
int Logics_Solar_Initialize(LogicBlock *block, void **instance);           // 609
int Logics_TimeSinceBoot_Initialize(LogicBlock *block, void **instance);   // 612
int Logics_TimeSinceStart_Initialize(LogicBlock *block, void **instance);  // 613

// Staging, positioning and time counting.
int Logics_IncreaseDecrease_Initialize(LogicBlock *block, void **instance);  // 607
int Logics_MultiStage_Initialize(LogicBlock *block, void **instance);        // 610
int Logics_TimeCounter_Initialize(LogicBlock *block, void **instance);       // 611

// Booking server and optimum start.
int Logics_KVBBokning_Initialize(LogicBlock *block, void **instance);              // 608
int Logics_PredictiveOptimumStart_Initialize(LogicBlock *block, void **instance);  // 616

// Math: arithmetic and selection.
int Logics_Math_Initialize(LogicBlock *block, void **instance);      // 701
int Logics_If_Initialize(LogicBlock *block, void **instance);        // 702
int Logics_Span_Initialize(LogicBlock *block, void **instance);      // 703
int Logics_Min_Initialize(LogicBlock *block, void **instance);       // 704
int Logics_Max_Initialize(LogicBlock *block, void **instance);       // 705
int Logics_Constant_Initialize(LogicBlock *block, void **instance);  // 708

// Math: counters, filters and scaling.
int Logics_PulseCounter_Initialize(LogicBlock *block, void **instance);          // 706
int Logics_Dewpoint_Initialize(LogicBlock *block, void **instance);              // 707
int Logics_Damper_Initialize(LogicBlock *block, void **instance);                // 709
int Logics_AnalogScaler_Initialize(LogicBlock *block, void **instance);          // 710
int Logics_Average_Initialize(LogicBlock *block, void **instance);               // 711
int Logics_InstantaneousCounter_Initialize(LogicBlock *block, void **instance);  // 712
int Logics_SineWave_Initialize(LogicBlock *block, void **instance);              // 713
int Logics_AnalogFilter_Initialize(LogicBlock *block, void **instance);          // 714

// Schedules.
int Logics_AdvancedSchedule_Initialize(LogicBlock *block, void **instance);  // 801
int Logics_BNSSchedule_Initialize(LogicBlock *block, void **instance);       // 802

// Regulation.
int Logics_Thermostat_Initialize(LogicBlock *block, void **instance);    // 1001
int Logics_PIDRegulator_Initialize(LogicBlock *block, void **instance);  // 1003

// Communication carriers and lines.
int Logics_SerialCarrier_Initialize(LogicBlock *block, void **instance);  // 1101
int Logics_TCPCarrier_Initialize(LogicBlock *block, void **instance);     // 1102
int Logics_wComDataLink_Initialize(LogicBlock *block, void **instance);   // 1112
int Logics_UDPDataLink_Initialize(LogicBlock *block, void **instance);    // 1114
int Logics_wComNetwork_Initialize(LogicBlock *block, void **instance);    // 1121

// Spot prices and weather.
int Logics_Spotprice_Initialize(LogicBlock *block, void **instance);              // 1401
int Logics_SpotpriceDisplacement_Initialize(LogicBlock *block, void **instance);  // 1402
int Logics_SpotpriceSelector_Initialize(LogicBlock *block, void **instance);      // 1403
int Logics_Weather_Initialize(LogicBlock *block, void **instance);                // 1601
