// The built-in catalog of Shelly device kinds as one constant table.
//
// Each row names a kind (generation, model code, profile), its display name
// and picture, and its points by name. A point's requests come from the point
// table of its generation: the name's index (the digits in "relay1",
// "cover0_pos") stands for every '#' of the request texts. ShellyCatalog_Text
// turns the rows into the JSON document that ShellyDescriptor_Load parses.

#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/JSON/JSON.h"

#include <jansson.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// One row per device kind and profile, so a code may appear twice: "SNSW-002P16EU" has a plain row
// with switch points and a "cover" row with cover points. The pointers refer to string literals,
// so nothing here is owned or freed. BuildEntry turns each row into one element of "devices".
struct CatalogEntry {
    // Picks the point table as well as the match key: 1 uses kGen1Points and its device
    // exceptions, while any other number falls through to kRpcPoints. A row with the wrong
    // generation would therefore look its point names up in the wrong table.
    int gen;
    // FindKind also compares this text with "SHEM", "SH3EM" and "SHGAS-1" to choose between point
    // variants, so changing one of those codes in the table means changing it there too.
    const char *code;     // "type" for generation 1, "model" for the others
    // With nullptr the match object gets no "profile" member at all, which is how the plain row
    // and the "cover" row of one model differ in the document.
    const char *profile;  // "cover" or none
    const char *name;
    const char *image;
    // Must not be nullptr, since a std::string is built from it. Names are cut at the commas
    // without trimming, so a space after a comma becomes part of the name and the lookup then
    // fails. FindKind also searches this whole text for "light", so a row's points can influence
    // each other.
    const char *points;   // point names, separated by commas
};

// In catalog order: the order decides ties of the match score.
const CatalogEntry kEntries[] = {
    // generation 1
    {1, "SHSW-1", nullptr, "Shelly 1", "shelly_1", "relay0"},
    {1, "SHSW-L", nullptr, "Shelly 1L", "shelly_1l", "relay0"},
    {1, "SHSW-PM", nullptr, "Shelly 1PM", "shelly_1pm", "relay0,power0"},
    {1, "SHSW-21", nullptr, "Shelly 2", "shelly_2", "relay0,relay1,power"},
    {1, "SHSW-25", nullptr, "Shelly 2.5", "shelly_25", "relay0,power0,relay1,power1"},
    {1, "SHSW-44", nullptr, "Shelly 4Pro", "shelly_4pro", "relay0,power0,relay1,power1,relay2,power2,relay3,power3"},
    {1, "SHPLG-S", nullptr, "Shelly Plug S", "shelly_plug_s", "relay0,power0"},
    {1, "SHPLG-1", nullptr, "Shelly Plug", "shelly_plug", "relay0,power0"},
    {1, "SHPLG-U1", nullptr, "Shelly Plug US", "shelly_plug_us", "relay0,power0"},
    {1, "SHUNI-1", nullptr, "Shelly UNI", "shelly_uni", "relay0,relay1,input0,input1"},
    {1, "SHDM-1", nullptr, "Shelly Dimmer", "shelly_dimmer", "light0,brightness0"},
    {1, "SHDM-2", nullptr, "Shelly Dimmer 2", "shelly_dimmer2", "light0,brightness0"},
    {1, "SHGS-1", nullptr, "Shelly Dimmer GS", "shelly_dimmer_gs", "light0,brightness0"},
    {1, "SHVIN-1", nullptr, "Shelly Vintage", "shelly_vintage", "light0,brightness0"},
    {1, "SHDUO-1", nullptr, "Shelly Duo", "shelly_duo", "light0,brightness0"},
    {1, "SHBDUO-1", nullptr, "Shelly Duo GU10", "shelly_duo_gu10", "light0,brightness0"},
    {1, "SHRGBW2", nullptr, "Shelly RGBW2", "shelly_rgbw2", "color0,gain0,red0,green0,blue0,white0"},
    {1, "SHCB-1", nullptr, "Shelly Color Bulb", "shelly_color_bulb", "color0,gain0,red0,green0,blue0,white0"},
    {1, "SHBLB-1", nullptr, "Shelly Bulb", "shelly_bulb", "color0,gain0,red0,green0,blue0,white0"},
    {1, "SHBULB-1", nullptr, "Shelly Bulb RGBW", "shelly_bulb_rgbw", "color0,gain0,red0,green0,blue0,white0"},
    {1, "SHEM", nullptr, "Shelly EM", "shelly_em", "power0,voltage0,total0,power1,voltage1,total1"},
    {1, "SH3EM", nullptr, "Shelly 3EM", "shelly_3em",
     "power0,voltage0,total0,power1,voltage1,total1,power2,voltage2,total2"},
    {1, "SHIX3-1", nullptr, "Shelly i3", "shelly_i3", "input0,input1,input2"},
    {1, "SHBTN-1", nullptr, "Shelly Button1", "shelly_button1", "input0,battery"},
    {1, "SHBTN-2", nullptr, "Shelly Button1 (2)", "shelly_button1_2", "input0,battery"},
    {1, "SHHT-1", nullptr, "Shelly H&T", "shelly_ht", "temperature,humidity,battery"},
    {1, "SHWT-1", nullptr, "Shelly Flood", "shelly_flood", "flood,temperature,battery"},
    {1, "SHDW-1", nullptr, "Shelly Door/Window", "shelly_dw", "state,lux,battery"},
    {1, "SHDW-2", nullptr, "Shelly Door/Window 2", "shelly_dw2", "state,lux,temperature,battery"},
    {1, "SHMOS-01", nullptr, "Shelly Motion", "shelly_motion", "motion,lux,battery"},
    {1, "SHMOS-02", nullptr, "Shelly Motion 2", "shelly_motion2", "motion,lux,battery"},
    {1, "SHGAS-1", nullptr, "Shelly Gas", "shelly_gas", "alarm,ppm"},
    {1, "SHSM-01", nullptr, "Shelly Smoke", "shelly_smoke", "alarm,temperature,battery"},
    {1, "SHSEN-1", nullptr, "Shelly Sense", "shelly_sense", "motion,temperature,humidity,lux,battery"},
    {1, "SHTRV-01", nullptr, "Shelly TRV", "shelly_trv", "target_t,temperature,battery"},
#define SW1 "switch0,input0"
#define SW1PM "switch0,power0,voltage0,current0,temperature0,input0"
#define SW1PM_NI "switch0,power0,voltage0,current0,temperature0"
#define SW2 "switch0,switch1"
#define SW2PM "switch0,power0,switch1,power1"
#define COVER1 "cover0_cmd,cover0_pos,cover0_state,cover0_power"
#define COVER2 COVER1 ",cover1_cmd,cover1_pos,cover1_state,cover1_power"
#define SW4PM "switch0,power0,switch1,power1,switch2,power2,switch3,power3"
#define IN4 "input0,input1,input2,input3"
#define PM1 "pm0_power,pm0_voltage,pm0_current"
#define EM1 "em0_power,em0_voltage,em0_current"
#define EM3 "power_a,power_b,power_c,power_total,voltage_a"
#define RGBW "rgbw0,rgbw0_brightness,rgbw0_rgb"
#define DIM "light0,brightness0"
#define DIMPM "light0,brightness0,power0"
    // generation 2
    {2, "SNSW-001X16EU", nullptr, "Shelly Plus 1", "shelly_plus1", SW1},
    {2, "SNSW-001X15UL", nullptr, "Shelly Plus 1 UL", "shelly_plus1_ul", SW1},
    {2, "SNSW-001X8EU", nullptr, "Shelly Plus 1 Mini", "shelly_plus1_mini", "switch0"},
    {2, "SNSW-001P16EU", nullptr, "Shelly Plus 1PM", "shelly_plus1pm", SW1PM},
    {2, "SNSW-001P15UL", nullptr, "Shelly Plus 1PM UL", "shelly_plus1pm_ul", SW1PM},
    {2, "SNSW-001P8EU", nullptr, "Shelly Plus 1PM Mini", "shelly_plus1pm_mini", SW1PM_NI},
    {2, "SNSW-002P16EU", nullptr, "Shelly Plus 2PM", "shelly_plus2pm", SW2PM},
    {2, "SNSW-102P16EU", nullptr, "Shelly Plus 2PM (rev. 1)", "shelly_plus2pm_r1", SW2PM},
    {2, "SNSW-002P15UL", nullptr, "Shelly Plus 2PM UL", "shelly_plus2pm_ul", SW2PM},
    {2, "SNSW-002P16EU", "cover", "Shelly Plus 2PM (Cover)", "shelly_plus2pm_cover", COVER1},
    {2, "SNSW-102P16EU", "cover", "Shelly Plus 2PM (rev. 1, Cover)", "shelly_plus2pm_r1_cover", COVER1},
    {2, "SNSW-002P15UL", "cover", "Shelly Plus 2PM UL (Cover)", "shelly_plus2pm_ul_cover", COVER1},
    {2, "SNPL-00112EU", nullptr, "Shelly Plus Plug S", "shelly_plus_plug_s", SW1PM_NI},
    {2, "SNPL-10112EU", nullptr, "Shelly Plus Plug S (rev. 1)", "shelly_plus_plug_s_r1", SW1PM_NI},
    {2, "SNPL-00110IT", nullptr, "Shelly Plus Plug IT", "shelly_plus_plug_it", SW1PM_NI},
    {2, "SNPL-00112UK", nullptr, "Shelly Plus Plug UK", "shelly_plus_plug_uk", SW1PM_NI},
    {2, "SNPL-00116US", nullptr, "Shelly Plus Plug US", "shelly_plus_plug_us", SW1PM_NI},
    {2, "SNPM-001PCEU16", nullptr, "Shelly Plus PM Mini", "shelly_plus_pm_mini", PM1},
    {2, "SNSN-0024X", nullptr, "Shelly Plus i4", "shelly_plus_i4", IN4},
    {2, "SNSN-0D24X", nullptr, "Shelly Plus i4 DC", "shelly_plus_i4_dc", IN4},
    {2, "SNSN-0013A", nullptr, "Shelly Plus H&T", "shelly_plus_ht", "temperature,humidity,battery"},
    {2, "SNSN-0031Z", nullptr, "Shelly Plus Smoke", "shelly_plus_smoke", "alarm,battery"},
    {2, "SNSN-0043X", nullptr, "Shelly Plus UNI", "shelly_plus_uni", "switch0,switch1,input0,input1"},
    {2, "SNDC-0D4P10WW", nullptr, "Shelly Plus RGBW PM", "shelly_plus_rgbw_pm", RGBW},
    {2, "SNDM-0013US", nullptr, "Shelly Plus Wall Dimmer", "shelly_plus_wall_dimmer", DIM},
    {2, "SNDM-00100WW", nullptr, "Shelly Plus 0-10V Dimmer", "shelly_plus_010v_dimmer", DIM},
    {2, "SNGW-0A11WW010", nullptr, "Shelly Plus 0-10V Gateway", "shelly_plus_010v_gateway", DIM},
    {2, "SPSW-001XE16EU", nullptr, "Shelly Pro 1", "shelly_pro1", SW1},
    {2, "SPSW-101XE16EU", nullptr, "Shelly Pro 1 (rev. 1)", "shelly_pro1_r1", SW1},
    {2, "SPSW-201XE16EU", nullptr, "Shelly Pro 1 (rev. 2)", "shelly_pro1_r2", SW1},
    {2, "SPSW-201XE15UL", nullptr, "Shelly Pro 1 UL", "shelly_pro1_ul", SW1},
    {2, "SPSW-001PE16EU", nullptr, "Shelly Pro 1PM", "shelly_pro1pm", SW1PM},
    {2, "SPSW-101PE16EU", nullptr, "Shelly Pro 1PM (rev. 1)", "shelly_pro1pm_r1", SW1PM},
    {2, "SPSW-201PE16EU", nullptr, "Shelly Pro 1PM (rev. 2)", "shelly_pro1pm_r2", SW1PM},
    {2, "SPSW-201PE15UL", nullptr, "Shelly Pro 1PM UL", "shelly_pro1pm_ul", SW1PM},
    {2, "SPSW-002XE16EU", nullptr, "Shelly Pro 2", "shelly_pro2", SW2},
    {2, "SPSW-102XE16EU", nullptr, "Shelly Pro 2 (rev. 1)", "shelly_pro2_r1", SW2},
    {2, "SPSW-202XE16EU", nullptr, "Shelly Pro 2 (rev. 2)", "shelly_pro2_r2", SW2},
    {2, "SPSW-202XE12UL", nullptr, "Shelly Pro 2 UL", "shelly_pro2_ul", SW2},
    {2, "SPSW-002XE16EU", "cover", "Shelly Pro 2 (Cover)", "shelly_pro2_cover", COVER1},
    {2, "SPSW-102XE16EU", "cover", "Shelly Pro 2 (rev. 1, Cover)", "shelly_pro2_r1_cover", COVER1},
    {2, "SPSW-202XE16EU", "cover", "Shelly Pro 2 (rev. 2, Cover)", "shelly_pro2_r2_cover", COVER1},
    {2, "SPSW-202XE12UL", "cover", "Shelly Pro 2 UL (Cover)", "shelly_pro2_ul_cover", COVER1},
    {2, "SPSW-002PE16EU", nullptr, "Shelly Pro 2PM", "shelly_pro2pm", SW2PM},
    {2, "SPSW-102PE16EU", nullptr, "Shelly Pro 2PM (rev. 1)", "shelly_pro2pm_r1", SW2PM},
    {2, "SPSW-202PE16EU", nullptr, "Shelly Pro 2PM (rev. 2)", "shelly_pro2pm_r2", SW2PM},
    {2, "SPSW-002PE16EU", "cover", "Shelly Pro 2PM (Cover)", "shelly_pro2pm_cover", COVER1},
    {2, "SPSW-102PE16EU", "cover", "Shelly Pro 2PM (rev. 1, Cover)", "shelly_pro2pm_r1_cover", COVER1},
    {2, "SPSW-202PE16EU", "cover", "Shelly Pro 2PM (rev. 2, Cover)", "shelly_pro2pm_r2_cover", COVER1},
    {2, "SPSW-003XE16EU", nullptr, "Shelly Pro 3", "shelly_pro3", "switch0,switch1,switch2"},
    {2, "SPSW-004PE16EU", nullptr, "Shelly Pro 4PM", "shelly_pro4pm", SW4PM "," IN4},
    {2, "SPSW-104PE16EU", nullptr, "Shelly Pro 4PM (rev. 1)", "shelly_pro4pm_r1", SW4PM "," IN4},
    {2, "SPSW-204PE16EU", nullptr, "Shelly Pro 4PM (rev. 2)", "shelly_pro4pm_r2", SW4PM "," IN4},
    {2, "SPDM-001PE01EU", nullptr, "Shelly Pro Dimmer 1PM", "shelly_pro_dimmer1pm", DIMPM},
    {2, "SPDM-002PE01EU", nullptr, "Shelly Pro Dimmer 2PM", "shelly_pro_dimmer2pm",
     DIMPM ",light1,brightness1,power1"},
    {2, "SPCC-001PE10EU", nullptr, "Shelly Pro Dimmer 0/1-10V PM", "shelly_pro_dimmer_010v", DIMPM},
    {2, "SPSH-002PE16EU", "cover", "Shelly Pro Dual Cover PM (Cover)", "shelly_pro_dual_cover_cover", COVER2},
    {2, "SPSH-002PE16EU", nullptr, "Shelly Pro Dual Cover PM", "shelly_pro_dual_cover", COVER2},
    {2, "SPEM-002CEBEU50", nullptr, "Shelly Pro EM-50", "shelly_pro_em50",
     "em0_power,em0_voltage,em0_current,em1_power,em1_voltage,em1_current"},
    {2, "SPEM-003CEBEU", nullptr, "Shelly Pro 3EM", "shelly_pro3em", EM3},
    {2, "SPEM-003CEBEU120", nullptr, "Shelly Pro 3EM-120", "shelly_pro3em120", EM3},
    {2, "SPEM-003CEBEU63", nullptr, "Shelly Pro 3EM-3CT63", "shelly_pro3em63", EM3},
    {2, "SPEM-003CEBEU400", nullptr, "Shelly Pro 3EM-400", "shelly_pro3em400", EM3},
    {2, "SPDC-0D5PE16EU", nullptr, "Shelly Pro RGBWW PM", "shelly_pro_rgbww_pm", RGBW},
    {2, "SAWD-0A1XX10EU1", nullptr, "Shelly Wall Display", "shelly_wall_display", "temperature,humidity"},
    {2, "SAWD-2A1XX10EU1", nullptr, "Shelly Wall Display (rev. 2)", "shelly_wall_display_r2", "temperature,humidity"},
    {2, "SAWD-5A1XX10EU0", nullptr, "Shelly Wall Display X2", "shelly_wall_display_x2", "temperature,humidity"},
    {2, "SAWD-3A1XE10EU2", nullptr, "Shelly Wall Display XL", "shelly_wall_display_xl", "temperature,humidity"},
    // generation 3
    {3, "S3SW-001X16EU", nullptr, "Shelly 1 Gen3", "shelly_1_gen3", SW1},
    {3, "S3SW-0A1X1EUL", nullptr, "Shelly 1L Gen3", "shelly_1l_gen3", SW1},
    {3, "S3SW-001X8EU", nullptr, "Shelly 1 Mini Gen3", "shelly_1_mini_gen3", "switch0"},
    {3, "S3SW-001P16EU", nullptr, "Shelly 1PM Gen3", "shelly_1pm_gen3", SW1PM},
    {3, "S3SW-001P8EU", nullptr, "Shelly 1PM Mini Gen3", "shelly_1pm_mini_gen3", SW1PM_NI},
    {3, "S3SW-0A2X4EUL", nullptr, "Shelly 2L Gen3", "shelly_2l_gen3", SW2},
    {3, "S3SW-0A2X4EUL", "cover", "Shelly 2L Gen3 (Cover)", "shelly_2l_gen3_cover", COVER1},
    {3, "S3SW-002P16EU", nullptr, "Shelly 2PM Gen3", "shelly_2pm_gen3", SW2PM},
    {3, "S3SW-002P16EU", "cover", "Shelly 2PM Gen3 (Cover)", "shelly_2pm_gen3_cover", COVER1},
    {3, "S3EM-003CXCEU63", nullptr, "Shelly 3EM-63 Gen3", "shelly_3em63_gen3", EM3},
    {3, "S3EM-002CXCEU", nullptr, "Shelly EM Gen3", "shelly_em_gen3", EM1},
    {3, "S3SN-0U12A", nullptr, "Shelly H&T Gen3", "shelly_ht_gen3", "temperature,humidity,battery"},
    {3, "S3SN-1U12A", nullptr, "Shelly H&T Gen3 (rev. 1)", "shelly_ht_gen3_r1", "temperature,humidity,battery"},
    {3, "S3SN-0024X", nullptr, "Shelly i4 Gen3", "shelly_i4_gen3", IN4},
    {3, "S3DM-0A101WWL", nullptr, "Shelly Dimmer Gen3", "shelly_dimmer_gen3", DIMPM},
    {3, "S3DM-0A1WW", nullptr, "Shelly Dimmer 0/1-10V Gen3", "shelly_dimmer_010v_gen3", DIM},
    {3, "S3DM-0010WW", nullptr, "Shelly Dimmer 0/1-10V PM Gen3", "shelly_dimmer_010v_pm_gen3", DIMPM},
    {3, "S3PL-00112EU", nullptr, "Shelly Plug S Gen3", "shelly_plug_s_gen3", SW1PM_NI},
    {3, "S3PL-10112EU", nullptr, "Shelly Plug S Gen3 (rev. 1)", "shelly_plug_s_gen3_r1", SW1PM_NI},
    {3, "S3PL-20112EU", nullptr, "Shelly Outdoor Plug S Gen3", "shelly_outdoor_plug_s_gen3", SW1PM_NI},
    {3, "S3PL-30110EU", nullptr, "Shelly Plug Gen3", "shelly_plug_gen3", SW1PM_NI},
    {3, "S3PL-30116EU", nullptr, "Shelly Plug Gen3 (16 A)", "shelly_plug_gen3_16a", SW1PM_NI},
    {3, "S3PM-001PCEU16", nullptr, "Shelly PM Mini Gen3", "shelly_pm_mini_gen3", PM1},
    {3, "S3SH-0A2P4EU", nullptr, "Shelly Shutter", "shelly_shutter", COVER1},
    {3, "S3BL-D010009AEU", nullptr, "Shelly Duo Bulb Gen3", "shelly_duo_bulb_gen3", DIM},
    {3, "S3BL-C010007AEU", nullptr, "Shelly Multicolor Bulb Gen3", "shelly_multicolor_bulb_gen3", RGBW},
    // generation 4
    {4, "S4SW-001X16EU", nullptr, "Shelly 1 Gen4", "shelly_1_gen4", SW1},
    {4, "S4SW-0A1X1EUL", nullptr, "Shelly 1L Gen4", "shelly_1l_gen4", SW1},
    {4, "S4SW-001X8EU", nullptr, "Shelly 1 Mini Gen4", "shelly_1_mini_gen4", "switch0"},
    {4, "S4SW-001P16EU", nullptr, "Shelly 1PM Gen4", "shelly_1pm_gen4", SW1PM},
    {4, "S4SW-001P8EU", nullptr, "Shelly 1PM Mini Gen4", "shelly_1pm_mini_gen4", SW1PM_NI},
    {4, "S4SW-0A2X4EUL", nullptr, "Shelly 2L Gen4", "shelly_2l_gen4", SW2},
    {4, "S4SW-0A2X4EUL", "cover", "Shelly 2L Gen4 (Cover)", "shelly_2l_gen4_cover", COVER1},
    {4, "S4SW-002P16EU", nullptr, "Shelly 2PM Gen4", "shelly_2pm_gen4", SW2PM},
    {4, "S4SW-002P16EU", "cover", "Shelly 2PM Gen4 (Cover)", "shelly_2pm_gen4_cover", COVER1},
    {4, "S4EM-001PXCEU16", nullptr, "Shelly EM Mini Gen4", "shelly_em_mini_gen4", EM1},
    {4, "S4DM-0A101WWL", nullptr, "Shelly Dimmer Gen4", "shelly_dimmer_gen4", DIMPM},
    {4, "S4SN-0A24X", nullptr, "Shelly i4 Gen4", "shelly_i4_gen4", IN4},
    {4, "S4PL-00116US", nullptr, "Shelly Plug US Gen4", "shelly_plug_us_gen4", SW1PM_NI},
    {4, "S4PL-00416EU", nullptr, "Shelly Power Strip Gen4", "shelly_power_strip_gen4", SW4PM},
    {4, "S4PL-10416EU", nullptr, "Shelly Power Strip Gen4 (rev. 1)", "shelly_power_strip_gen4_r1", SW4PM},
    {4, "S4PL-00415US", nullptr, "Shelly Power Strip US Gen4", "shelly_power_strip_us_gen4", SW4PM},
    {4, "S4SN-0071A", nullptr, "Shelly Flood Gen4", "shelly_flood_gen4", "flood,temperature,battery"},
    {4, "S4SN-0071Z", nullptr, "Shelly Flood Gen4 (Zigbee)", "shelly_flood_gen4_zigbee", "flood,temperature,battery"},
#undef SW1
#undef SW1PM
#undef SW1PM_NI
#undef SW2
#undef SW2PM
#undef COVER1
#undef COVER2
#undef SW4PM
#undef IN4
#undef PM1
#undef EM1
#undef EM3
#undef RGBW
#undef DIM
#undef DIMPM
};

// A point kind; '#' in the texts stands for the point's index. A zero type
// means the leg is absent.
struct PointKind {
    const char *key;       // the point name with its index as 'N' ("relayN", "coverN_pos")
    // Written unchanged as the "type" of the "out" object. 0 leaves the whole object out, and only
    // then may set be nullptr.
    int outType;
    // Only '#' is filled in when the catalog is built. Placeholders in braces such as "{value}" or
    // "{on:off}" pass into the document as they are.
    const char *set;
    // Independent of outType, so a kind can be write-only ("coverN_cmd"), read-only ("inputN") or
    // both ("relayN"). With 0 here, poll, path and interval are not looked at.
    int inType;
    const char *poll;
    // Expanded with the same index as poll. In generation 1 this is what tells channels apart,
    // because the poll text is the same for them: power1 reads "meters/1/power" from "/status".
    const char *path;
    int interval;
};

// Every row polls "/status" and differs only in the path read from the reply. "power" and "powerN"
// are separate keys: the undigited name on "SHSW-21" is tied to meter 0, while "power1" selects
// meter 1. "alarm" has no row here because FindKind answers it earlier. "target_t" has no digits,
// so its '#' becomes 0, giving "/thermostats/0?target_t={value}".
const PointKind kGen1Points[] = {
    {"relayN", 9, "/relay/#?turn={on:off}", 9, "/status", "relays/#/ison", 2000},
    {"lightN", 9, "/light/#?turn={on:off}", 9, "/status", "lights/#/ison", 2000},
    {"brightnessN", 1, "/light/#?turn=on&brightness={value}", 1, "/status", "lights/#/brightness", 2000},
    {"colorN", 9, "/color/#?turn={on:off}", 9, "/status", "lights/#/ison", 2000},
    {"gainN", 1, "/color/#?turn=on&gain={value}", 1, "/status", "lights/#/gain", 2000},
    {"redN", 1, "/color/#?turn=on&red={value}", 1, "/status", "lights/#/red", 3000},
    {"greenN", 1, "/color/#?turn=on&green={value}", 1, "/status", "lights/#/green", 3000},
    {"blueN", 1, "/color/#?turn=on&blue={value}", 1, "/status", "lights/#/blue", 3000},
    {"whiteN", 1, "/color/#?turn=on&white={value}", 1, "/status", "lights/#/white", 3000},
    {"inputN", 0, nullptr, 9, "/status", "inputs/#/input", 2000},
    {"powerN", 0, nullptr, 10, "/status", "meters/#/power", 3000},
    {"power", 0, nullptr, 10, "/status", "meters/0/power", 3000},
    {"voltageN", 0, nullptr, 10, "/status", "emeters/#/voltage", 5000},
    {"totalN", 0, nullptr, 10, "/status", "emeters/#/total", 10000},
    {"temperature", 0, nullptr, 10, "/status", "tmp/value", 30000},
    {"humidity", 0, nullptr, 10, "/status", "hum/value", 30000},
    {"lux", 0, nullptr, 10, "/status", "lux/value", 30000},
    {"battery", 0, nullptr, 1, "/status", "bat/value", 60000},
    {"motion", 0, nullptr, 9, "/status", "sensor/motion", 5000},
    {"state", 0, nullptr, 12, "/status", "sensor/state", 5000},
    {"flood", 0, nullptr, 9, "/status", "flood", 5000},
    {"ppm", 0, nullptr, 10, "/status", "concentration/ppm", 5000},
    {"target_t", 10, "/thermostats/#?target_t={value}", 10, "/status", "thermostats/#/target_t/value", 10000},
};
// Points of generation 1 that differ by device.
const PointKind kGen1EnergyPower = {"powerN", 0, nullptr, 10, "/status", "emeters/#/power", 3000};
// Shares the key "alarm" with the smoke variant but has another type and path, so one table row
// could not serve both. FindKind picks this one for the code "SHGAS-1".
const PointKind kGen1GasAlarm = {"alarm", 0, nullptr, 12, "/status", "gas_sensor/alarm_state", 5000};
// The fallback for every generation 1 row with an "alarm" point other than "SHGAS-1"; at present
// that is "SHSM-01". A new device with a different alarm field needs its own constant and a test
// in FindKind.
const PointKind kGen1SmokeAlarm = {"alarm", 0, nullptr, 9, "/status", "smoke", 5000};

// Shared by generations 2, 3 and 4. Here the index goes into the id of the polled request and the
// path stays fixed, the reverse of generation 1. Rows whose key has no 'N' use id=0 outright.
// "temperatureN" and "temperature" are different sources: temperature0 comes from the switch's
// status, temperature from the Temperature component. In "coverN_cmd" the value becomes part of
// the method name, as in "/rpc/Cover.{value}?id=0".
const PointKind kRpcPoints[] = {
    {"switchN", 9, "/rpc/Switch.Set?id=#&on={true:false}", 9, "/rpc/Switch.GetStatus?id=#", "output", 2000},
    {"powerN", 0, nullptr, 10, "/rpc/Switch.GetStatus?id=#", "apower", 3000},
    {"voltageN", 0, nullptr, 10, "/rpc/Switch.GetStatus?id=#", "voltage", 5000},
    {"currentN", 0, nullptr, 10, "/rpc/Switch.GetStatus?id=#", "current", 5000},
    {"temperatureN", 0, nullptr, 10, "/rpc/Switch.GetStatus?id=#", "temperature/tC", 10000},
    {"inputN", 0, nullptr, 9, "/rpc/Input.GetStatus?id=#", "state", 2000},
    {"lightN", 9, "/rpc/Light.Set?id=#&on={true:false}", 9, "/rpc/Light.GetStatus?id=#", "output", 2000},
    {"brightnessN", 1, "/rpc/Light.Set?id=#&brightness={value}", 1, "/rpc/Light.GetStatus?id=#", "brightness", 2000},
    {"coverN_cmd", 12, "/rpc/Cover.{value}?id=#", 0, nullptr, nullptr, 0},
    {"coverN_pos", 1, "/rpc/Cover.GoToPosition?id=#&pos={value}", 1, "/rpc/Cover.GetStatus?id=#", "current_pos", 2000},
    {"coverN_state", 0, nullptr, 12, "/rpc/Cover.GetStatus?id=#", "state", 2000},
    {"coverN_power", 0, nullptr, 10, "/rpc/Cover.GetStatus?id=#", "apower", 3000},
    {"rgbwN", 9, "/rpc/RGBW.Set?id=#&on={true:false}", 9, "/rpc/RGBW.GetStatus?id=#", "output", 2000},
    {"rgbwN_brightness", 1, "/rpc/RGBW.Set?id=#&brightness={value}", 1, "/rpc/RGBW.GetStatus?id=#", "brightness", 2000},
    {"rgbwN_rgb", 12, "/rpc/RGBW.Set?id=#&rgb={value}", 0, nullptr, nullptr, 0},
    {"pmN_power", 0, nullptr, 10, "/rpc/PM1.GetStatus?id=#", "apower", 3000},
    {"pmN_voltage", 0, nullptr, 10, "/rpc/PM1.GetStatus?id=#", "voltage", 5000},
    {"pmN_current", 0, nullptr, 10, "/rpc/PM1.GetStatus?id=#", "current", 5000},
    {"emN_power", 0, nullptr, 10, "/rpc/EM1.GetStatus?id=#", "act_power", 3000},
    {"emN_voltage", 0, nullptr, 10, "/rpc/EM1.GetStatus?id=#", "voltage", 5000},
    {"emN_current", 0, nullptr, 10, "/rpc/EM1.GetStatus?id=#", "current", 5000},
    {"power_a", 0, nullptr, 10, "/rpc/EM.GetStatus?id=0", "a_act_power", 3000},
    {"power_b", 0, nullptr, 10, "/rpc/EM.GetStatus?id=0", "b_act_power", 3000},
    {"power_c", 0, nullptr, 10, "/rpc/EM.GetStatus?id=0", "c_act_power", 3000},
    {"power_total", 0, nullptr, 10, "/rpc/EM.GetStatus?id=0", "total_act_power", 3000},
    {"voltage_a", 0, nullptr, 10, "/rpc/EM.GetStatus?id=0", "a_voltage", 5000},
    {"temperature", 0, nullptr, 10, "/rpc/Temperature.GetStatus?id=0", "tC", 30000},
    {"humidity", 0, nullptr, 10, "/rpc/Humidity.GetStatus?id=0", "rh", 30000},
    {"battery", 0, nullptr, 1, "/rpc/DevicePower.GetStatus?id=0", "battery/percent", 60000},
    {"flood", 0, nullptr, 9, "/rpc/Flood.GetStatus?id=0", "alarm", 5000},
    {"alarm", 0, nullptr, 9, "/rpc/Smoke.GetStatus?id=0", "alarm", 5000},
};
// Power of a dimmer's light channel.
const PointKind kRpcLightPower = {"powerN", 0, nullptr, 10, "/rpc/Light.GetStatus?id=#", "apower", 3000};

// Replaces each '#' with the index and copies everything else. With index "1",
// "/rpc/Light.Set?id=#&on={true:false}" becomes "/rpc/Light.Set?id=1&on={true:false}". The index
// is text, so one of several digits works as well. The text must not be nullptr; BuildPoint
// ensures this by testing the leg's type first.
std::string Expand(const char *text, const std::string &index)
{
    std::string out;
    for (const char *p = text; *p; p++)
        if (*p == '#')
            out += index;
        else
            out += *p;
    return out;
}

// Splits "cover1_pos" into the key "coverN_pos" and the index "1"; a name
// without digits is its own key, with index 0.
void SplitName(const std::string &name, std::string *key, std::string *index)
{
    // Only the first run of digits counts as the index; any later digits would stay in the key.
    // For "pm0_power" start is 2 and end is 3, which gives the key "pmN_power" and the index "0".
    size_t start = name.find_first_of("0123456789");
    // Index "0" is more than a filler: texts of undigited names may still hold a '#', as those of
    // "target_t" do, and Expand then needs a value for it.
    if (start == std::string::npos) {
        *key = name;
        *index = "0";
        return;
    }
    // The search finds nothing when the digits close the name, as in "relay1". Moving end to the
    // size makes name.substr(end) an empty string; with npos it would throw std::out_of_range.
    size_t end = name.find_first_not_of("0123456789", start);
    if (end == std::string::npos)
        end = name.size();
    *key = name.substr(0, start) + "N" + name.substr(end);
    *index = name.substr(start, end - start);
}

// Resolves a key from SplitName to its kind. Device exceptions are tested before the tables,
// because a table lookup knows only the key and would give the general kind. The result points
// into constant data and must not be freed; nullptr means the generation has no such point.
const PointKind *FindKind(const CatalogEntry &e, const std::string &key)
{
    if (e.gen == 1) {
        // These two codes read power from "emeters/#/power", next to their voltage and total,
        // while the table row for "powerN" reads "meters/#/power". The test has to come before the
        // loop, which would otherwise return the "meters" row.
        if (key == "powerN" && (strcmp(e.code, "SHEM") == 0 || strcmp(e.code, "SH3EM") == 0))
            return &kGen1EnergyPower;
        // Returns in either case, so "alarm" never reaches the loop below. For the other
        // generations the key is an ordinary row of kRpcPoints.
        if (key == "alarm")
            return strcmp(e.code, "SHGAS-1") == 0 ? &kGen1GasAlarm : &kGen1SmokeAlarm;
        // The first equal key wins, so keys must stay unique within a table; a second row with the
        // same key would never be reached.
        for (const PointKind &k : kGen1Points)
            if (key == k.key)
                return &k;
        return nullptr;
    }
    // Looks at the whole point list, not at the one point. In "light0,brightness0,power0" the word
    // "light" sends power0 to "/rpc/Light.GetStatus?id=0" instead of the switch status. As a
    // consequence all "powerN" points of a row share one source, and a row cannot mix switch power
    // with light power.
    if (key == "powerN" && strstr(e.points, "light") != nullptr)
        return &kRpcLightPower;
    for (const PointKind &k : kRpcPoints)
        if (key == k.key)
            return &k;
    return nullptr;
}

// Builds {"name", "out", "in"} for one point name, leaving out each leg whose type is 0. Returns a
// new reference that the caller must take over, or nullptr when the name has no kind in this
// generation; that is decided before any JSON object is made, so nothing needs releasing then.
json_t *BuildPoint(const CatalogEntry &e, const std::string &name)
{
    std::string key, index;
    SplitName(name, &key, &index);
    const PointKind *k = FindKind(e, key);
    if (k == nullptr)
        return nullptr;
    json_t *point = json_object();
    // The name as listed, with its digits, not the key: "power0" and "power1" share the kind
    // "powerN" and would otherwise be indistinguishable in the document.
    json_object_set_new(point, "name", json_string(name.c_str()));
    // For relay1 this gives type 9 and "/relay/1?turn={on:off}". Read-only kinds have nullptr as
    // set, so the test also keeps Expand from reading through a null pointer.
    if (k->outType != 0) {
        json_t *out = json_object();
        json_object_set_new(out, "type", json_integer(k->outType));
        json_object_set_new(out, "set", json_string(Expand(k->set, index).c_str()));
        // The _new setters take over the reference, so out is not released here and belongs to
        // point from now on. The same holds for in below.
        json_object_set_new(point, "out", out);
    }
    // Write-only kinds such as "rgbwN_rgb" have neither poll nor path, so both expansions must
    // stay inside this block. For voltage1 of "SHEM" the result is poll "/status", path
    // "emeters/1/voltage" and interval 5000.
    if (k->inType != 0) {
        std::string poll = Expand(k->poll, index), path = Expand(k->path, index);
        json_t *in = json_object();
        json_object_set_new(in, "type", json_integer(k->inType));
        json_object_set_new(in, "poll", json_string(poll.c_str()));
        json_object_set_new(in, "path", json_string(path.c_str()));
        json_object_set_new(in, "interval", json_integer(k->interval));
        json_object_set_new(point, "in", in);
    }
    return point;
}

// Turns one row into {"match", "name", "image", "points"} and returns a new reference. The match
// object carries the generation, the code and, where the row has one, the profile; the points are
// built one by one from the comma-separated list.
json_t *BuildEntry(const CatalogEntry &e)
{
    json_t *match = json_object();
    json_object_set_new(match, "gen", json_integer(e.gen));
    // The same code field goes under a different member name by generation: {"gen": 1, "type":
    // "SHSW-1"} against {"gen": 2, "model": "SNSW-001X16EU"}.
    json_object_set_new(match, e.gen == 1 ? "type" : "model", json_string(e.code));
    if (e.profile != nullptr)
        json_object_set_new(match, "profile", json_string(e.profile));
    json_t *points = json_array();
    std::string list = e.points;
    // For "relay0,power" at is 0 and the comma 6, giving "relay0"; then at is 7, no comma is left,
    // and the size 12 ends "power"; at becomes 13 and the loop stops. An empty list makes one pass
    // with an empty name, which matches no kind, so the points array stays empty.
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        json_t *p = BuildPoint(e, list.substr(at, comma - at));
        // A name without a kind is skipped without a message and the entry is still written with
        // its other points. A new name in kEntries therefore needs a row in the table of its
        // generation, or the point will be absent from the document.
        if (p != nullptr)
            json_array_append_new(points, p);
        at = comma + 1;
    }
    json_t *entry = json_object();
    json_object_set_new(entry, "match", match);
    json_object_set_new(entry, "name", json_string(e.name));
    json_object_set_new(entry, "image", json_string(e.image));
    json_object_set_new(entry, "points", points);
    return entry;
}

}  // namespace

// Worked out by the compiler from the table itself, so added rows are counted without further
// change. It equals the length of the "devices" array, since ShellyCatalog_Text appends one entry
// per row.
int ShellyCatalog_Count(void)
{
    return static_cast<int>(sizeof kEntries / sizeof kEntries[0]);
}

// Builds the whole document anew on each call and keeps no copy, so a caller that needs the text
// repeatedly does better to hold on to it. The result is {"version": 1, "devices": [...]}, or an
// empty string when it could not be serialised.
std::string ShellyCatalog_Text(void)
{
    json_t *devices = json_array();
    // Walks the table from top to bottom, so the array keeps the row order on which ties depend.
    for (const CatalogEntry &e : kEntries)
        json_array_append_new(devices, BuildEntry(e));
    json_t *doc = json_object();
    json_object_set_new(doc, "version", json_integer(1));
    // The document takes over the array, and with it every entry and point, so the single
    // json_decref below releases the whole tree.
    json_object_set_new(doc, "devices", devices);
    // Returns a separately allocated string, or a null pointer on failure. Because it does not
    // point into the tree, doc can be released before the text is used.
    char *text = json_dumps(doc, JSON_PRESERVE_ORDER | JSON_COMPACT);
    json_decref(doc);
    // The null test is needed because constructing a std::string from a null pointer is undefined.
    // The characters are copied here, so the dump buffer may be freed only after this line.
    std::string out = text != nullptr ? text : "";
    jansson_free_dump(text);
    return out;
}
