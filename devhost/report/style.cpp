// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/style.h"

namespace report {

const char kPageStyle[] = R"(
:root{color-scheme:light}
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
body{font-family:"Noto Sans CJK SC","WenQuanYi Micro Hei","Microsoft YaHei","PingFang SC",sans-serif;
margin:24px auto;max-width:1120px;padding:0 16px;color:#1b1f24;background:#fff;font-size:14px;line-height:1.45}
h1{font-size:22px;margin:0 0 8px}
h2{font-size:18px;border-bottom:2px solid #d0d7de;padding-bottom:4px;margin:32px 0 8px}
h3{font-size:15px;margin:20px 0 6px}
.meta,.note,.detail,.footnotes{color:#57606a}
.footnotes{font-size:12px;margin:4px 0 0}
.footnotes ul{list-style:none;margin:2px 0 0;padding-left:12px}
.note-ref{font-size:11px;color:#57606a}
nav a{margin-right:12px}
.notes{white-space:pre-wrap;overflow-wrap:anywhere;border-left:3px solid #d0d7de;padding:2px 0 2px 12px;margin:6px 0}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
th,td{text-align:left;padding:3px 12px 3px 0;vertical-align:top}
table.facts th{color:#57606a;font-weight:normal;white-space:nowrap}
table.alarms{width:100%;font-size:13px}
table.alarms th{border-bottom:1px solid #d0d7de;white-space:nowrap}
table.alarms td{border-bottom:1px solid #eaeef2}
table.alarms td:nth-child(-n+3),table.alarms td:nth-child(5),table.alarms td:nth-child(6){white-space:nowrap}
table.alarms .zh{color:#57606a}
table.alarms tr.level-1 td:first-child{border-left:4px solid #d62728;padding-left:6px}
table.alarms tr.level-2 td:first-child{border-left:4px solid #ff7f0e;padding-left:6px}
table.alarms tr.level-3 td:first-child{border-left:4px solid #e0b000;padding-left:6px}
table.alarms tr.level-other td:first-child{border-left:4px solid #8c959f;padding-left:6px}
figure{margin:14px 0}
figcaption{font-weight:600;margin-bottom:2px}
figcaption .unit{color:#57606a;font-weight:normal}
svg{display:block;width:100%;height:auto;font-size:11px}
svg text{fill:#57606a}
.frame{fill:#fbfcfd;stroke:#d0d7de}
.grid{stroke:#e6eaef}
.series{fill:none;stroke-width:1.5;stroke-linejoin:round;stroke-linecap:round}
.s0{stroke:#1f77b4;border-color:#1f77b4}.s1{stroke:#ff7f0e;border-color:#ff7f0e}
.s2{stroke:#2ca02c;border-color:#2ca02c}.s3{stroke:#d62728;border-color:#d62728}
.s4{stroke:#9467bd;border-color:#9467bd}.s5{stroke:#8c564b;border-color:#8c564b}
.s6{stroke:#e377c2;border-color:#e377c2}.s7{stroke:#7f7f7f;border-color:#7f7f7f}
.s8{stroke:#bcbd22;border-color:#bcbd22}.s9{stroke:#17becf;border-color:#17becf}
.d1{stroke-dasharray:6 3}.d2{stroke-dasharray:2 2}.d3{stroke-dasharray:9 3 2 3}
.legend{list-style:none;margin:4px 0 0;padding:0 0 0 5.5%;display:flex;flex-wrap:wrap;gap:2px 14px;
font-size:12px;color:#57606a}
.legend i{display:inline-block;width:18px;height:0;border-top-width:3px;border-top-style:solid;
vertical-align:middle;margin-right:5px}
.legend i.d1,.legend i.d3{border-top-style:dashed}.legend i.d2{border-top-style:dotted}
.legend i.rule{border-top-style:dashed;border-top-width:2px}
.legend svg.swatch{display:inline-block;width:18px;height:10px;vertical-align:middle;margin-right:5px}
.rule{stroke-width:1.2;stroke-dasharray:5 4}
.rule-label{font-size:10px}
.level-1{stroke:#d62728;fill:#d62728;border-color:#d62728}
.level-2{stroke:#ff7f0e;fill:#ff7f0e;border-color:#ff7f0e}
.level-3{stroke:#e0b000;fill:#e0b000;border-color:#e0b000}
.level-other{stroke:#8c959f;fill:#8c959f;border-color:#8c959f}
.lane .alarm-bar{stroke:none}
.alarm-bar.open{fill-opacity:.55}
.lane-label{fill:#1b1f24;stroke:none;font-size:11px}
.clock-step{fill:#8250df;stroke:#8250df;stroke-width:1.5}.clock-note{color:#8250df}
.state-bar,.spell-bar{stroke:none}
.state-fault{fill:#d62728}.state-off{fill:#6e7781}.state-other{fill:#0969da}
.missing .spell-bar{fill:#afb8c1}.errors .spell-bar{fill:#bc4c00}
.legend i.same{border-top-style:dashed}.same-as,.plot-note{color:#57606a;font-weight:normal}
.plot-note{font-size:12px;margin-left:8px}
/* A4 with 17 mm and 15 mm margins: a content box of 180 x 263 mm, which a
   Letter sheet (216 x 279 mm) holds as well. */
@page{size:A4;margin:17mm 15mm}
@media print{
body{margin:0;max-width:none;padding:0;font-size:10pt}
nav{display:none}
h1{font-size:17pt}h2{font-size:13pt;margin-top:14pt}h3{font-size:11pt;margin-top:12pt}
section.unit+section.unit{break-before:page}
h1,h2,h3,figcaption{break-after:avoid;page-break-after:avoid}
figure,.block,tr,table.facts,.legend,.notes,.footnotes{break-inside:avoid;page-break-inside:avoid}
thead{display:table-header-group}
table.alarms{font-size:8pt}
th,td{padding:2px 8px 2px 0}
table.alarms td:nth-child(5){white-space:normal}
table.alarms td:nth-child(4){min-width:9em}
svg,.lane-label{font-size:13px}
.legend{font-size:8pt}
a{color:inherit;text-decoration:none}
}
)";

}  // namespace report
