/*
 * Fills the fakes, already built on one shared server, with a project, the image models and the
 * sample file.
 */
#include "support/fake_platform.hpp"

#include "support/temp_dir.hpp"

namespace tandrel::test {

FakePlatform::FakePlatform(int port) : server(port) {
  accounts.add_project({kProjectId, kProjectName});
  generation.publish("image.generate", {"nano_banana_2", "nano_banana_pro", "microsoft_gpt_image_2",
                                        "microsoft_gpt_image_2_5", "blackforestlabs_flux_11_pro"});
  result_png_ = read_file(std::string(TANDREL_SOURCE_DIR) + "/samples/sprites.png");
  // The task plan below refers to this file by name, so both must use kResultName.
  generation.add_cdn_file(kResultName, result_png_, "image/png");
  generation.plan_tasks({{"queued", "running", "succeeded"}, {kResultName}});
}

}  // namespace tandrel::test
