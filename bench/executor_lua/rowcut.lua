-- A row cut into fields by its separator (positions counted from 0, as Tavrin's index gives them).
local find, sub = string.find, string.sub

local function rowcut(n)
  local s = "vrk_core|alice|frozen|42"
  local acc = 0
  local i = 1
  while i <= n do
    local p = find(s, "|", 1, true) - 1
    local f = sub(s, 1, p)
    local r = sub(s, p + 2)
    acc = acc + p + #f + (find(r, "|", 1, true) - 1)
    local q = find(r, "|", 1, true) - 1
    f = sub(r, q + 2)
    acc = acc + #f
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(rowcut, 1000000)
