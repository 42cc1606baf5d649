// SPDX-License-Identifier: ISC
// A test bench for iverilog: a line that bounces, driven through a buffer
// and released to z, its dump read by simboard wave.
`timescale 1us / 1ns
module buffer(input a, input enable, output y);
  assign y = enable ? a : 1'bz;
endmodule

module bench;
  reg a = 0;
  reg enable = 1;
  wire y;
  buffer line(.a(a), .enable(enable), .y(y));
  initial begin
    $dumpfile("bounce.vcd");
    $dumpvars(0, bench);
    #2 a = 1;
    #0.3 a = 0;
    #1.5 a = 1;
    #10 enable = 0;
    #0.25 $finish;
  end
endmodule
